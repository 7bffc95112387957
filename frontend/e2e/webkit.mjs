// WebKitGTK, the engine the program embeds, driven through WebKitWebDriver under Xvfb: its own
// MiniBrowser runs the test pages. A small W3C WebDriver client; loopback only.
import { spawn } from 'node:child_process'
import { access } from 'node:fs/promises'
import { createServer } from 'node:net'

export const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'

/** Whether this machine can run WebKitGTK pages (the driver, the browser and Xvfb are there). */
export async function webkitAvailable() {
  try {
    await access(MINIBROWSER)
    for (const tool of ['WebKitWebDriver', 'xvfb-run']) {
      await new Promise((resolve, reject) => spawn('which', [tool]).on('exit', (code) => (code === 0 ? resolve(undefined) : reject(new Error(tool)))))
    }
    return true
  } catch {
    return false
  }
}

async function freePort() {
  const server = createServer()
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)))
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address())
  await new Promise((resolve) => server.close(() => resolve(undefined)))
  return port
}

/** @param {number} ms */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

export async function startWebKit() {
  const port = await freePort()
  const driver = spawn('xvfb-run', ['-a', '-s', '-screen 0 1400x900x24', 'WebKitWebDriver', `--port=${port}`], { stdio: ['ignore', 'ignore', 'pipe'], detached: true })
  let stderr = ''
  driver.stderr.on('data', (chunk) => (stderr += chunk))
  const base = `http://127.0.0.1:${port}`

  /** @param {string} method @param {string} path @param {unknown} [body] */
  async function call(method, path, body) {
    const response = await fetch(base + path, { method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) })
    const answer = /** @type {{ value: any }} */ (await response.json())
    if (!response.ok) throw new Error(`${method} ${path}: ${answer.value?.error} ${answer.value?.message}`)
    return answer.value
  }

  const deadline = Date.now() + 20_000
  for (;;) {
    try {
      if ((await call('GET', '/status')).ready) break
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not start:\n${stderr}`)
    await sleep(100)
  }

  const session = await call('POST', '/session', {
    capabilities: { alwaysMatch: { acceptInsecureCerts: true, 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } } },
  })
  const id = session.sessionId
  const at = (/** @type {string} */ path) => `/session/${id}${path}`
  await call('POST', at('/window/rect'), { width: 1280, height: 800 }).catch(() => undefined)

  return {
    /** @param {string} url */
    navigate: (url) => call('POST', at('/url'), { url }),
    /** Runs `body` as a function body in the current frame. @param {string} body @param {unknown[]} [args] */
    execute: (body, args = []) => call('POST', at('/execute/sync'), { script: body, args }),
    /** Runs `body` with a callback as the last argument. @param {string} body @param {unknown[]} [args] */
    executeAsync: (body, args = []) => call('POST', at('/execute/async'), { script: body, args }),
    /** @param {string} css */
    find: async (css) => /** @type {Record<string, string>} */ (await call('POST', at('/element'), { using: 'css selector', value: css })),
    /** @param {Record<string, string> | null} element */
    frame: (element) => call('POST', at('/frame'), { id: element }),
    screenshot: async () => Buffer.from(await call('GET', at('/screenshot')), 'base64'),
    /** @param {number} x @param {number} y */
    async hover(x, y) {
      await call('POST', at('/actions'), {
        actions: [
          {
            type: 'pointer',
            id: 'mouse',
            parameters: { pointerType: 'mouse' },
            actions: [{ type: 'pointerMove', duration: 50, x: Math.round(x), y: Math.round(y), origin: 'viewport' }],
          },
        ],
      })
    },
    async close() {
      await call('DELETE', at('')).catch(() => undefined)
      try {
        process.kill(-(/** @type {number} */ (driver.pid)), 'SIGTERM')
      } catch {
        // Already gone.
      }
    },
  }
}
