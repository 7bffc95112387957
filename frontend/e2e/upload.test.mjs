// The upload engine and the desktop transfer adapter in Debian's Chromium under the page's
// policy, against the real stand-in service: the page talks to the service's API itself,
// while the bridge hands the transfer commands to Node implementations that read the file
// and PUT its parts to the stand-in's presigned addresses.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { mkdtemp, rm, writeFile } from 'node:fs/promises'
import { request as httpsRequest } from 'node:https'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { createNativeTransfer } from './native-transfer.mjs'
import { useSuite } from './suite.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const FRONTEND = join(here, '..')
const HARNESS_PATH = '/__e2e__/upload-harness.js'
const MiB = 1024 * 1024

/** Bundles the harness (engine, adapter, API client) into one classic script. */
async function buildHarness() {
  const built = /** @type {import('vite').Rollup.RollupOutput | import('vite').Rollup.RollupOutput[]} */ (
    await build({
      configFile: false,
      root: FRONTEND,
      logLevel: 'silent',
      define: {
        'process.env.NODE_ENV': '"production"',
        __VUE_I18N_FULL_INSTALL__: 'true',
        __VUE_I18N_LEGACY_API__: 'false',
        __INTLIFY_DROP_MESSAGE_COMPILER__: 'false',
        __INTLIFY_PROD_DEVTOOLS__: 'false',
      },
      build: {
        write: false,
        target: 'es2022',
        minify: false,
        lib: { entry: join(here, 'harness', 'upload-harness.ts'), formats: ['iife'], name: 'uploadHarness', fileName: () => 'upload-harness.js' },
      },
    })
  )
  const chunk = (Array.isArray(built) ? built : [built]).flatMap((result) => result.output).find((item) => item.type === 'chunk')
  if (!chunk || chunk.type !== 'chunk') throw new Error('the upload harness did not build')
  return chunk.code
}

const suite = useSuite({ extraScripts: async () => ({ [HARNESS_PATH]: await buildHarness() }) })

/** @type {import('playwright-core').BrowserContext | undefined} */
let context
/** @type {string} */
let folder
/** @type {{ path: string, sha256: string, size: number }} */
let bigFile

before(async () => {
  folder = await mkdtemp(join(tmpdir(), 'tessaro-upload-e2e-'))
  const bytes = randomBytes(50 * MiB)
  bigFile = { path: join(folder, 'sample-50MiB.bin'), sha256: createHash('sha256').update(bytes).digest('hex'), size: bytes.length }
  await writeFile(bigFile.path, bytes)
})

after(async () => {
  if (folder) await rm(folder, { recursive: true, force: true })
})

/**
 * A GET of the stand-in, as a Node client trusting its CA.
 * @param {string} url @param {Record<string, string>} [headers]
 * @returns {Promise<{ status: number, body: Buffer }>}
 */
function fetchFromStandin(url, headers = {}) {
  return new Promise((resolve, reject) => {
    httpsRequest(url, { ca: suite.service.ca, headers }, (res) => {
      const chunks = /** @type {Buffer[]} */ ([])
      res.on('data', (chunk) => chunks.push(chunk))
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body: Buffer.concat(chunks) }))
    })
      .on('error', reject)
      .end()
  })
}

/** The signed-in page with the harness loaded, and the Node side of its transfer commands. */
async function openHarness() {
  const native = createNativeTransfer({ ca: suite.service.ca })
  context = await suite.newContext({ bridge: { forward: native.names } })
  // A machine whose only network is loopback (a test's private network) is "offline" to the
  // browser, and the upload engine would wait for the network before every attempt.
  await context.addInitScript(() => Object.defineProperty(Navigator.prototype, 'onLine', { get: () => true }))
  await context.exposeBinding('__TESSARO_NATIVE__', (_source, command, args) => native.invoke(command, args))
  await suite.service.attach(context, { edition: 'cn' })
  await suite.service.hook('PATCH', '/settings', { partSizeBytes: 5 * MiB })
  const tokens = /** @type {{ accessToken: string, refreshToken: string }} */ (await suite.service.hook('POST', '/sessions', { user: 'test' }))
  const page = await context.newPage()
  await page.goto(suite.pages.origin + '/index.html')
  await page.evaluate(
    ([access, refresh]) => {
      localStorage.setItem('ts.access', access)
      localStorage.setItem('ts.refresh', refresh)
    },
    [tokens.accessToken, tokens.refreshToken],
  )
  await page.addScriptTag({ url: suite.pages.origin + HARNESS_PATH })
  const since = /** @type {{ lastSeq: number }} */ (await suite.service.hook('GET', '/requests?pathPrefix=/none')).lastSeq

  const harness = {
    native,
    page,
    token: tokens.accessToken,
    /** @param {string} path */
    start: async (path) => {
      const info = await page.evaluate((p) => /** @type {any} */ (window).__uploadHarness.fileInfo(p), path)
      return /** @type {string} */ (await page.evaluate((source) => /** @type {any} */ (window).__uploadHarness.start(source, null), info))
    },
    /** @param {string} id */
    wait: (id) => page.evaluate((i) => /** @type {any} */ (window).__uploadHarness.wait(i), id),
    /** @param {string} id */
    state: (id) => page.evaluate((i) => /** @type {any} */ (window).__uploadHarness.state(i), id),
    /** @param {string} id */
    cancel: (id) => page.evaluate((i) => /** @type {any} */ (window).__uploadHarness.cancel(i), id),
    /** Requests the stand-in served since the harness opened. @param {string} [query] */
    requests: async (query = '') => {
      const log = /** @type {{ entries: any[] }} */ (await suite.service.hook('GET', `/requests?since=${since}${query}`))
      return log.entries
    },
    /** The stored content of a node: size and digest. @param {string} nodeId */
    stored: async (nodeId) => {
      const answer = await fetchFromStandin(`${suite.service.addresses.apiBase}/files/${encodeURIComponent(nodeId)}/download-url`, {
        authorization: `Bearer ${tokens.accessToken}`,
      })
      assert.equal(answer.status, 200, answer.body.toString())
      const object = await fetchFromStandin(JSON.parse(answer.body.toString()).url)
      assert.equal(object.status, 200)
      return { size: object.body.length, sha256: createHash('sha256').update(object.body).digest('hex') }
    },
  }
  return harness
}

/** @param {() => Promise<boolean>} check */
async function until(check, what = 'condition', ms = 20_000) {
  const deadline = Date.now() + ms
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 25))
  }
}

const partPuts = (/** @type {any[]} */ entries) => entries.filter((entry) => entry.kind === 'storage.partPut')
const presigns = (/** @type {any[]} */ entries) =>
  entries.filter((entry) => entry.method === 'POST' && /^\/v1\/uploads\/[^/]+\/parts$/.test(entry.path)).map((entry) => entry.body?.partNumbers)

describe('upload engine against the stand-in', () => {
  test('a 50 MiB file goes up in parts and the stored object equals it; the same content again is instant', async () => {
    const h = await openHarness()
    const id = await h.start(bigFile.path)
    const result = /** @type {any} */ (await h.wait(id))
    assert.equal(result.ok, true, JSON.stringify(result.error))
    assert.deepEqual(result.phases, ['hashing', 'uploading', 'committing', 'completed'])
    assert.equal(result.progress.at(-1), 100)
    assert.equal(result.resume.totalParts, 10)

    const entries = await h.requests()
    const puts = partPuts(entries)
    assert.equal(puts.length, 10, 'one PUT per part')
    assert.ok(puts.every((entry) => entry.status === 200))
    assert.deepEqual(presigns(entries), [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10]])
    assert.deepEqual(await h.stored(result.node.id), { size: bigFile.size, sha256: bigFile.sha256 })

    // Every attempt key and the task key were removed once the upload ended.
    const commands = h.native.log.map((entry) => entry.command)
    assert.equal(commands.filter((c) => c === 'put_part').length, 10)
    assert.equal(commands.filter((c) => c === 'finish_upload_part').length, 10)
    assert.equal(commands.at(-1), 'finish_upload')
    assert.equal(h.native.registry.keys.size, 0)

    const again = await h.start(bigFile.path)
    const second = /** @type {any} */ (await h.wait(again))
    assert.equal(second.ok, true, JSON.stringify(second.error))
    assert.deepEqual(second.phases, ['hashing', 'completed'])
    assert.deepEqual(second.progress, [100])
    assert.equal(second.resume, null)
    assert.equal(partPuts(await h.requests()).length, 10, 'no part sent the second time')
    assert.deepEqual(presigns(await h.requests()).length, 1)
  })

  test('part PUTs failing with 500 and 403 are retried and the stored object is still right', async () => {
    const h = await openHarness()
    await suite.service.hook('POST', '/faults', { match: { kind: 'storage.partPut' }, action: { status: 500, code: 'InternalError' }, times: 2, skip: 1 })
    await suite.service.hook('POST', '/faults', { match: { kind: 'storage.partPut' }, action: { status: 403, code: 'AccessDenied' }, times: 1, skip: 5 })
    const id = await h.start(bigFile.path)
    const result = /** @type {any} */ (await h.wait(id))
    assert.equal(result.ok, true, JSON.stringify(result.error))

    const entries = await h.requests()
    const statuses = partPuts(entries).map((entry) => entry.status)
    assert.equal(statuses.filter((s) => s === 500).length, 2)
    assert.equal(statuses.filter((s) => s === 403).length, 1)
    assert.equal(statuses.filter((s) => s === 200).length, 10)
    // Each retry presigned its part alone.
    const singles = presigns(entries).filter((numbers) => numbers.length === 1)
    assert.equal(singles.length, 3)
    assert.deepEqual(result.retries.map((/** @type {any} */ r) => `${r.stage} ${r.code} ${r.status}`).sort(), [
      'part UPLOAD_PART_FAILED 403',
      'part UPLOAD_PART_FAILED 500',
      'part UPLOAD_PART_FAILED 500',
    ])
    assert.ok(result.phases.includes('retrying'))
    assert.deepEqual(await h.stored(result.node.id), { size: bigFile.size, sha256: bigFile.sha256 })
  })

  test('a cancel mid-upload stops the running parts and deletes the session at the service', async () => {
    const h = await openHarness()
    await suite.service.hook('POST', '/faults', { match: { kind: 'storage.partPut' }, action: { hang: true }, times: null, skip: 2 })
    const id = await h.start(bigFile.path)
    await until(async () => h.native.log.filter((entry) => entry.command === 'put_part').length >= 4, 'four running parts')
    const { resume } = /** @type {any} */ (await h.state(id))
    assert.equal(await h.cancel(id), true)
    const result = /** @type {any} */ (await h.wait(id))
    assert.equal(result.ok, false)
    assert.equal(result.error.name, 'UploadCancelledError')
    assert.deepEqual(result.phases.slice(-2), ['cancelling', 'cancelled'])

    const commands = h.native.log.map((entry) => entry.command)
    assert.equal(commands.filter((c) => c === 'cancel_upload').length, 1)
    assert.ok(commands.filter((c) => c === 'cancel_upload_attempt').length >= 1)
    assert.equal(commands.at(-1), 'finish_upload')
    assert.equal(h.native.registry.keys.size, 0)

    const entries = await h.requests()
    const deletion = entries.find((entry) => entry.method === 'DELETE' && entry.path === `/v1/uploads/${resume.sessionId}`)
    assert.equal(deletion?.status, 204)
    assert.ok(!entries.some((entry) => entry.path.endsWith('/complete')))
    const parts = await fetchFromStandin(`${suite.service.addresses.apiBase}/uploads/${resume.sessionId}/parts`, { authorization: `Bearer ${h.token}` })
    assert.equal(parts.status, 409)
    assert.equal(JSON.parse(parts.body.toString()).code, 'UPLOAD_INIT_SESSION_ENDED')
  })

  test('a wrong part count in the init answer fails with UPLOAD_INIT_INVALID and sends nothing', async () => {
    const h = await openHarness()
    await suite.service.hook('POST', '/faults', { match: { path: '/v1/uploads/init' }, action: { jsonPatch: { totalParts: 3 } }, times: 1 })
    const id = await h.start(bigFile.path)
    const result = /** @type {any} */ (await h.wait(id))
    assert.equal(result.ok, false)
    assert.equal(result.error.code, 'UPLOAD_INIT_INVALID')
    assert.equal(result.error.status, 0)
    assert.equal(result.phases.at(-1), 'failed')
    const entries = await h.requests()
    assert.equal(partPuts(entries).length, 0)
    assert.deepEqual(presigns(entries), [])
    assert.ok(!entries.some((entry) => entry.path.endsWith('/complete')))
  })
})
