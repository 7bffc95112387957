// The service the built page talks to: the real stand-in (standin/), started on a free
// port for these tests. The page's edition sends every request to https://localhost:47443;
// the browser hands those requests to the stand-in's own port, so a stand-in that a
// developer already runs on the default port is left alone.
import { spawn } from 'node:child_process'
import { mkdtemp, readFile, rm } from 'node:fs/promises'
import { request as httpsRequest } from 'node:https'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { WebSocket } from 'ws'

/** The service origin of this build's edition (editions.cn.json). */
const SERVICE_ORIGIN = 'https://localhost:47443'
const STANDIN = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'standin', 'bin', 'standin.js')

const WS_SERVICE_ORIGIN = SERVICE_ORIGIN.replace(/^https:/, 'wss:')

/**
 * Carries a page's WebSocket to the stand-in's own port, both ways, closes included.
 * @param {import('playwright-core').WebSocketRoute} route @param {string} wsOrigin @param {Buffer} ca
 */
function forwardWebSocket(route, wsOrigin, ca) {
  const upstream = new WebSocket(wsOrigin + route.url().slice(WS_SERVICE_ORIGIN.length), { ca })
  /** @type {Array<string | Buffer>} */
  const early = []
  upstream.on('open', () => {
    for (const message of early.splice(0)) upstream.send(message)
  })
  upstream.on('message', (data, isBinary) => route.send(isBinary ? /** @type {Buffer} */ (data) : data.toString()))
  upstream.on('close', (code, reason) => route.close({ code: code === 1005 ? 1000 : code, reason: reason.toString() }).catch(() => {}))
  upstream.on('error', () => route.close({ code: 1011, reason: 'upstream failed' }).catch(() => {}))
  route.onMessage((message) => {
    if (upstream.readyState === WebSocket.OPEN) upstream.send(message)
    else early.push(message)
  })
  route.onClose(() => upstream.close())
}

/** @param {number} ms */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

export async function startServicePeer() {
  const folder = await mkdtemp(join(tmpdir(), 'tessaro-e2e-'))
  const addressesFile = join(folder, 'addresses.json')
  const child = spawn(process.execPath, [STANDIN, '--port', '0', '--addresses', addressesFile], { stdio: ['ignore', 'ignore', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', (chunk) => (stderr += chunk))
  const exited = new Promise((resolve) => child.once('exit', resolve))

  /** @type {{ origin: string, apiBase: string, hooksBase: string, hooksKey: string, caFile: string }} */
  let addresses
  const deadline = Date.now() + 30_000
  for (;;) {
    try {
      addresses = JSON.parse(await readFile(addressesFile, 'utf8'))
      break
    } catch {
      if (child.exitCode !== null || Date.now() > deadline) {
        child.kill('SIGTERM')
        throw new Error(`the stand-in did not start:\n${stderr}`)
      }
      await sleep(50)
    }
  }
  const ca = await readFile(addresses.caFile)
  const wsOrigin = addresses.origin.replace(/^https:/, 'wss:')

  /**
   * A test hook of the stand-in: a JSON body, or raw bytes with their content type.
   * @param {string} method @param {string} path @param {unknown} [body] @param {string} [contentType]
   * @returns {Promise<any>}
   */
  function hook(method, path, body, contentType) {
    const raw = body instanceof Uint8Array
    return new Promise((resolve, reject) => {
      const req = httpsRequest(
        `${addresses.hooksBase}${path}`,
        {
          method,
          ca,
          headers: {
            'x-standin-key': addresses.hooksKey,
            'content-type': raw ? (contentType ?? 'application/octet-stream') : 'application/json',
            ...(raw ? { 'content-length': String(body.byteLength) } : {}),
          },
        },
        (res) => {
          let text = ''
          res.on('data', (chunk) => (text += chunk))
          res.on('end', () => {
            if ((res.statusCode ?? 0) >= 300) reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`))
            else resolve(text ? JSON.parse(text) : null)
          })
        },
      )
      req.on('error', reject)
      req.end(body === undefined ? undefined : raw ? body : JSON.stringify(body))
    })
  }

  /** @param {{ edition?: string | null, failWith?: number }} health */
  async function reset(health) {
    await hook('POST', '/reset')
    if (health.edition) await hook('PATCH', '/settings', { edition: health.edition })
    if (health.edition === null) {
      await hook('POST', '/faults', { match: { path: '/v1/health' }, action: { status: 200, body: { status: 'ok' } }, times: null })
    }
    if (health.failWith) {
      await hook('POST', '/faults', { match: { path: '/v1/health' }, action: { status: health.failWith }, times: null })
    }
  }

  /** @param {import('playwright-core').BrowserContext} context */
  async function routeToStandin(context) {
    await context.route(`${SERVICE_ORIGIN}/**`, async (route) => {
      const url = addresses.origin + route.request().url().slice(SERVICE_ORIGIN.length)
      try {
        const response = await route.fetch({ url })
        await route.fulfill({ response })
      } catch {
        // The page or its context went away while the answer was on its way (a long poll, say).
        await route.abort().catch(() => {})
      }
    })
    await context.routeWebSocket(
      (url) => url.origin === WS_SERVICE_ORIGIN,
      (route) => forwardWebSocket(route, wsOrigin, ca),
    )
  }

  return {
    origin: SERVICE_ORIGIN,
    /** The stand-in's own addresses (its real port) and test CA. */
    addresses,
    ca,
    /**
     * Sends the context's service requests to the stand-in, started afresh with the given
     * "/health" behaviour: the edition it reports, none at all, or a failure status.
     * @param {import('playwright-core').BrowserContext} context
     * @param {{ edition?: string | null, failWith?: number }} health
     */
    async attach(context, health) {
      await reset(health)
      await routeToStandin(context)
    },
    /**
     * The stand-in back at its start state, with the given "/health" behaviour.
     * @param {{ edition?: string | null, failWith?: number }} health
     */
    reset: (health) => reset(health),
    /**
     * Sends the context's service requests and WebSockets to the stand-in as it is now.
     * @param {import('playwright-core').BrowserContext} context
     */
    route: (context) => routeToStandin(context),
    /** Calls a test hook of the stand-in. */
    hook,
    /** Resolves once the stand-in has answered a "/health" request. @param {import('playwright-core').Page} _page */
    async waitForHealth(_page) {
      const until = Date.now() + 10_000
      for (;;) {
        const log = /** @type {{ entries: Array<{ completed: boolean }> }} */ (await hook('GET', '/requests?pathPrefix=/v1/health'))
        if (log.entries.some((entry) => entry.completed)) return
        if (Date.now() > until) throw new Error('the page never asked for /health')
        await sleep(50)
      }
    },
    async close() {
      child.kill('SIGTERM')
      await Promise.race([exited, sleep(5000)])
      await rm(folder, { recursive: true, force: true })
    },
  }
}
