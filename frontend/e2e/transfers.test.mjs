// The upload queue, the restore of unfinished uploads and in-program downloads of the built
// page against the real stand-in service. The page is the application itself (its session,
// transfer adapter and transfer panel); the bridge hands the program's transfer and record
// commands to Node implementations that read and write real files and talk to the stand-in's
// object storage, and their events back to the page. A closed page plays a killed program:
// the Node side keeps the program's table of pending uploads, the browser context keeps the
// page's local storage, as the program's data folder would.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { createHash, randomBytes } from 'node:crypto'
import { mkdir, mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises'
import { request as httpsRequest } from 'node:https'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { createNativeTransfer } from './native-transfer.mjs'
import { useSuite } from './suite.mjs'

const MiB = 1024 * 1024

const suite = useSuite()

/** @type {import('playwright-core').BrowserContext | undefined} */
let context
/** @type {string} */
let scratch

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'tessaro-transfers-e2e-'))
})

after(async () => {
  if (scratch) await rm(scratch, { recursive: true, force: true })
})

/** @param {number} ms */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

/** @param {() => Promise<boolean>} check @param {string} what */
async function until(check, what, ms = 60_000) {
  const deadline = Date.now() + ms
  while (!(await check().catch(() => false))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

const sha256 = (/** @type {Buffer} */ bytes) => createHash('sha256').update(bytes).digest('hex')

/**
 * Code run in the page that reaches what the application provided under a key's description
 * (Vue keeps the application on its mount element).
 * @param {string} description
 */
const provided = (description) => `(() => {
  const provides = document.querySelector('#app').__vue_app__._context.provides
  return provides[Object.getOwnPropertySymbols(provides).find((key) => key.description === '${description}')]
})()`

/**
 * Runs a function body in the page with `session` and `transfer` (the application's own) in scope.
 * @param {import('playwright-core').Page} page @param {string} body @param {unknown} [arg]
 */
function inApp(page, body, arg) {
  return page.evaluate(
    `(async (arg) => { const session = ${provided('tessaro.session')}; const transfer = ${provided('tessaro.transfer')}; ${body} })(${JSON.stringify(arg ?? null)})`,
  )
}

/** A token set of a stand-in account, as the desktop sign-in hands it over. @param {string} user */
async function tokenSet(user) {
  return /** @type {{ accessToken: string, refreshToken: string, user: { id: string, nickname: string } }} */ (await suite.service.hook('POST', '/sessions', { user }))
}

/** Requests the stand-in logged after `since`. @param {number} since */
async function requestsSince(since) {
  return /** @type {{ entries: any[] }} */ (await suite.service.hook('GET', `/requests?since=${since}`)).entries
}
const lastSeq = async () => /** @type {{ lastSeq: number }} */ (await suite.service.hook('GET', '/requests?since=999999999')).lastSeq

/**
 * A GET of the stand-in's API or storage as a Node client.
 * @param {string} url @param {string} [token]
 * @returns {Promise<{ status: number, body: Buffer }>}
 */
function fetchFromStandin(url, token) {
  return new Promise((resolve, reject) => {
    httpsRequest(url, { ca: suite.service.ca, headers: token ? { authorization: `Bearer ${token}` } : {} }, (res) => {
      const chunks = /** @type {Buffer[]} */ ([])
      res.on('data', (chunk) => chunks.push(chunk))
      res.on('end', () => resolve({ status: res.statusCode ?? 0, body: Buffer.concat(chunks) }))
    })
      .on('error', reject)
      .end()
  })
}

/** @param {string} path @param {string} token */
async function apiGet(path, token) {
  const answer = await fetchFromStandin(`${suite.service.addresses.apiBase}${path}`, token)
  assert.equal(answer.status, 200, `${path}: ${answer.body}`)
  return JSON.parse(answer.body.toString())
}

/**
 * Every stored node of an account under a folder, by relative path ("a/b.txt"), with the
 * digest of each stored file's bytes.
 * @param {string} token @param {string | null} parentId @param {string} [prefix]
 * @returns {Promise<Map<string, { id: string, type: string, sha256?: string, size?: number }>>}
 */
async function storedTree(token, parentId = null, prefix = '') {
  /** @type {Map<string, { id: string, type: string, sha256?: string, size?: number }>} */
  const out = new Map()
  for (let skip = 0; ; skip += 100) {
    const query = `skip=${skip}&take=100${parentId ? `&parentId=${encodeURIComponent(parentId)}` : ''}`
    const page = /** @type {{ items: any[], total: number }} */ (await apiGet(`/files?${query}`, token))
    for (const node of page.items) {
      const path = prefix + node.name
      if (node.type === 'FOLDER') {
        out.set(path, { id: node.id, type: 'FOLDER' })
        for (const [childPath, child] of await storedTree(token, node.id, `${path}/`)) out.set(childPath, child)
      } else {
        const { url } = await apiGet(`/files/${encodeURIComponent(node.id)}/download-url`, token)
        const object = await fetchFromStandin(url)
        assert.equal(object.status, 200)
        out.set(path, { id: node.id, type: 'FILE', sha256: sha256(object.body), size: object.body.length })
      }
    }
    if (skip + 100 >= page.total) break
  }
  return out
}

/**
 * A browser context whose bridge forwards the program's transfer commands to Node, with the
 * program's events delivered to whichever page is current.
 */
async function openDesktop() {
  /** @type {import('playwright-core').Page | undefined} */
  let current
  const native = createNativeTransfer({
    ca: suite.service.ca,
    emit: (event, payload) => {
      current?.evaluate(([name, body]) => /** @type {any} */ (window).__TESSARO_FAKE__.emit(name, body), [event, payload]).catch(() => {})
    },
  })
  // Files between their first command (hashing) and the end of their last (finish_upload).
  const running = new Set()
  let mostRunning = 0
  // Commands answered late, as the program's separate tasks may be: command → milliseconds.
  /** @type {Map<string, number>} */
  const delays = new Map()
  // Commands held until the test lets them go (a slow disk or network mount): command → its release.
  /** @type {Map<string, Promise<void>>} */
  const holds = new Map()
  const desktopContext = await suite.newContext({ bridge: { forward: native.names } })
  context = desktopContext
  // A machine whose only network is loopback (a test's private network) is "offline" to the
  // browser, and the upload engine would wait for the network before every attempt.
  await desktopContext.addInitScript(() => Object.defineProperty(Navigator.prototype, 'onLine', { get: () => true }))
  await desktopContext.exposeBinding('__TESSARO_NATIVE__', async (_source, command, args) => {
    if (command === 'hash_file') {
      running.add(args.taskId)
      mostRunning = Math.max(mostRunning, running.size)
    }
    const delay = delays.get(command)
    if (delay) await sleep(delay)
    await holds.get(command)
    const answer = await native.invoke(command, args)
    if (command === 'finish_upload') running.delete(args.taskId)
    return answer
  })
  await suite.service.route(desktopContext)
  return {
    native,
    delays,
    holds,
    mostRunning: () => mostRunning,
    /** Opens the application, signed in as `user` (its tokens stored first) or signed out. @param {string | null} user */
    async start(user) {
      const page = await desktopContext.newPage()
      current = page
      // A page of the same origin that runs nothing, to set the stored session before the start.
      await page.route(suite.pages.origin + '/__blank__', (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><title>blank</title>' }))
      await page.goto(suite.pages.origin + '/__blank__')
      const tokens = user ? await tokenSet(user) : null
      await page.evaluate((set) => {
        if (set) {
          localStorage.setItem('ts.access', set.accessToken)
          localStorage.setItem('ts.refresh', set.refreshToken)
        } else {
          localStorage.removeItem('ts.access')
          localStorage.removeItem('ts.refresh')
        }
      }, tokens)
      await page.goto(suite.pages.origin + '/index.html#/')
      await until(() => inApp(page, 'return session.restored.value'), 'the restored session')
      return { page, tokens }
    },
    /** Signs an account in through the program's sign-in (the bridge answers its token set). @param {import('playwright-core').Page} page @param {string} user */
    async signIn(page, user) {
      const tokens = await tokenSet(user)
      await page.evaluate((set) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { sso_login: set }), tokens)
      await inApp(page, 'await session.loginWithQuillmere()')
      return tokens
    },
    /** @param {import('playwright-core').Page} page @param {string} command */
    calls: (page, command) => page.evaluate((name) => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf(name).map((/** @type {any} */ c) => c.args), command),
  }
}

/** @param {string} path @param {number} size */
async function randomFile(path, size) {
  const bytes = randomBytes(size)
  await mkdir(dirname(path), { recursive: true })
  await writeFile(path, bytes)
  return sha256(bytes)
}

describe('upload queue', () => {
  test('a folder tree of 200 files goes up three files at a time into the folders it created, each object equal to its source', async () => {
    await suite.service.reset({ edition: 'cn' })
    await suite.service.hook('PATCH', '/settings', { partSizeBytes: 5 * MiB })
    const desktop = await openDesktop()
    const { page, tokens } = await desktop.start('test')

    // 200 files in eight folders three levels deep; two of them span several parts.
    const root = join(scratch, 'project')
    const layout = [
      ['', 20],
      ['docs', 30],
      ['docs/2024', 20],
      ['docs/2024/q1', 20],
      ['media', 10],
      ['media/raw', 40],
      ['media/raw/day1', 30],
      ['media/raw/day2', 30],
    ]
    /** @type {Map<string, string>} */
    const sources = new Map()
    for (const [folder, count] of /** @type {Array<[string, number]>} */ (layout)) {
      for (let n = 1; n <= count; n++) {
        const relative = `project/${folder ? `${folder}/` : ''}file-${String(n).padStart(3, '0')}.bin`
        const size = relative === 'project/media/file-001.bin' ? 11 * MiB : relative === 'project/media/file-002.bin' ? 6 * MiB : 1 + Math.floor(Math.random() * 48 * 1024)
        sources.set(relative, await randomFile(join(scratch, relative), size))
      }
    }
    assert.equal(sources.size, 200)

    await page.evaluate((dir) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|open': [dir] }), root)
    const since = await lastSeq()
    await inApp(
      page,
      'window.__summary = null; const selection = await transfer.pickDirectory(); session.uploads.submit(transfer, selection, null).then((s) => (window.__summary = s))',
    )
    assert.deepEqual(await desktop.calls(page, 'plugin:dialog|open'), [{ multiple: true, directory: true, title: '选择要上传的文件夹' }])

    const panel = page.locator('[data-ts-transfer-panel]')
    await panel.waitFor()
    await until(
      () =>
        page
          .locator('[data-upload-task][data-phase="uploading"], [data-upload-task][data-phase="hashing"]')
          .count()
          .then((n) => n > 0),
      'running files',
    )
    await page.waitForTimeout(400)
    await suite.shoot(page, 'transfers-01-folder-upload')
    assert.match((await panel.locator('[data-transfer-uploads] h3').textContent()) ?? '', /正在上传 \d+ 个文件/)

    await until(() => page.evaluate(() => /** @type {any} */ (window).__summary !== null), 'the submission', 180_000)
    const summary = await page.evaluate(() => /** @type {any} */ (window).__summary)
    assert.deepEqual(summary, { succeeded: 200, cancelled: 0, failures: [] })
    assert.equal(desktop.mostRunning(), 3, 'three files at a time')
    await panel.waitFor({ state: 'detached' })

    // Folders were made shallowest first, each once, before any file was sent.
    const log = await requestsSince(since)
    const folderCalls = log.filter((entry) => entry.method === 'POST' && entry.path === '/v1/files/folders')
    const depths = folderCalls.map((entry) => depthOf(entry.body.name))
    assert.deepEqual(
      [...depths].sort((a, b) => a - b),
      depths,
      'shallowest first',
    )
    assert.deepEqual(folderCalls.map((entry) => entry.body.name).sort(), ['2024', 'day1', 'day2', 'docs', 'media', 'project', 'q1', 'raw'])
    const firstInit = log.findIndex((entry) => entry.path === '/v1/uploads/init')
    assert.ok(log.findLastIndex((entry) => entry.path === '/v1/files/folders') < firstInit)

    assert.ok(tokens)
    const stored = await storedTree(tokens.accessToken)
    for (const [relative, digest] of sources) assert.equal(stored.get(relative)?.sha256, digest, relative)
    for (const folder of [
      'project',
      'project/docs',
      'project/docs/2024',
      'project/docs/2024/q1',
      'project/media',
      'project/media/raw',
      'project/media/raw/day1',
      'project/media/raw/day2',
    ]) {
      assert.equal(stored.get(folder)?.type, 'FOLDER', folder)
    }
    assert.equal([...stored.values()].filter((node) => node.type === 'FILE').length, 200)
    assert.deepEqual(desktop.native.uploadTasks.pending(), [], 'every record settled')
  })

  test('uploads left by a killed program resume after the next start and sign-in, for their own account only', async () => {
    await suite.service.reset({ edition: 'cn' })
    await suite.service.hook('PATCH', '/settings', { partSizeBytes: 5 * MiB })
    const desktop = await openDesktop()
    const first = await desktop.start('test')

    const files = ['a', 'b', 'c', 'd'].map((name) => ({ name: `${name}.bin`, path: join(scratch, 'restart', `${name}.bin`), sha256: '' }))
    for (const file of files) file.sha256 = await randomFile(file.path, 12 * MiB)
    const folder = /** @type {{ id: string }} */ (await inApp(first.page, "return session.api.files.createFolder('收件箱', null)"))

    // Slow part uploads, so that the program is killed in the middle of them.
    const slow = await suite.service.hook('POST', '/faults', { match: { kind: 'storage.partPut' }, action: { delayMs: 700 }, times: null })
    await first.page.evaluate(
      (paths) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|open': paths }),
      files.map((file) => file.path),
    )
    await inApp(first.page, 'const selection = await transfer.pick(); void session.uploads.submit(transfer, selection, arg)', folder.id)
    await until(async () => (await requestsSince(0)).filter((entry) => entry.kind === 'storage.partPut' && entry.status === 200).length >= 2, 'some parts stored')
    await first.page.close()
    await suite.service.hook('DELETE', `/faults/${slow.id}`)

    const pending = desktop.native.uploadTasks.pending()
    assert.equal(pending.length, 4, 'every file is recorded as pending')
    assert.deepEqual(
      pending.map((record) => [record.localPath, record.parentId]),
      files.map((file) => [file.path, folder.id]),
    )
    const firstInits = (await requestsSince(0)).filter((entry) => entry.path === '/v1/uploads/init').map((entry) => entry.body.clientRequestId)
    assert.ok(firstInits.length >= 1)

    // The next start: nobody is signed in, so nothing is looked at yet.
    const second = await desktop.start(null)
    await second.page.waitForTimeout(500)
    assert.deepEqual(await desktop.calls(second.page, 'list_pending_upload_tasks'), [])

    // Another account signs in: the records are looked at and left alone.
    const other = await desktop.signIn(second.page, 'test2')
    await until(async () => (await desktop.calls(second.page, 'list_pending_upload_tasks')).length === 1, 'the pending list')
    await second.page.waitForTimeout(1000)
    assert.deepEqual(await desktop.calls(second.page, 'register_upload_task'), [])
    assert.deepEqual(await desktop.calls(second.page, 'file_info'), [])
    assert.equal(await second.page.locator('[data-ts-transfer-panel]').count(), 0)
    assert.equal(desktop.native.uploadTasks.pending().length, 4)
    assert.equal((await storedTree(other.accessToken)).size, 0, "nothing of the first account's files reached the other account")

    // The owner signs in: the files resume under their recorded ids and request ids, into their folder.
    await inApp(second.page, 'await session.logout()')
    const sinceRestore = await lastSeq()
    const owner = await desktop.signIn(second.page, 'test')
    await second.page.locator('[data-ts-transfer-panel]').waitFor()
    await until(async () => (await desktop.calls(second.page, 'register_upload_task')).length === 4, 'every record taken up')
    const registered = /** @type {any[]} */ (await desktop.calls(second.page, 'register_upload_task'))
    assert.deepEqual(
      registered.map((record) => [record.taskId, record.clientRequestId, record.parentId]),
      pending.map((record) => [record.taskId, record.clientRequestId, folder.id]),
    )
    await until(async () => desktop.native.uploadTasks.pending().length === 0, 'the restored uploads', 120_000)
    await second.page.locator('[data-ts-transfer-panel]').waitFor({ state: 'detached' })

    const stored = await storedTree(owner.accessToken)
    for (const file of files) assert.equal(stored.get(`收件箱/${file.name}`)?.sha256, file.sha256, file.name)
    assert.equal([...stored.values()].filter((node) => node.type === 'FILE').length, 4, 'each file stored once')
    const inits = (await requestsSince(sinceRestore)).filter((entry) => entry.path === '/v1/uploads/init')
    const recordedIds = new Set(pending.map((record) => record.clientRequestId))
    assert.deepEqual(new Set(inits.map((entry) => entry.body.clientRequestId)), recordedIds, 'each restored file opened its upload with its recorded request id')
    for (const id of firstInits) assert.ok(recordedIds.has(id), 'the service saw the same request ids again')
    assert.ok(inits.every((entry) => entry.userId === owner.user.id))
  })
})

describe('uploads stay with their account, and failures can be acted on', () => {
  /** Usage of an account as the service counts it. @param {string} token */
  const usage = (token) => apiGet('/files/usage', token)
  /** @param {import('playwright-core').Page} page */
  const taskNames = (page) => inApp(page, 'return session.uploads.tasks.map((task) => task.name)')

  test('signing out takes every task of the account out of the panel and sends nothing more in its name; the next account sees and uploads nothing of it; the account takes them up at its next sign-in', async () => {
    await suite.service.reset({ edition: 'cn' })
    await suite.service.hook('PATCH', '/settings', { partSizeBytes: 5 * MiB })
    const desktop = await openDesktop()
    const { page, tokens } = await desktop.start('test')
    assert.ok(tokens)
    const names = ['failed', 'running', 'r2', 'r3', 'queued']
    const files = names.map((name) => join(scratch, 'accounts', `${name}.bin`))
    /** @type {Map<string, string>} */
    const digests = new Map()
    for (const [n, path] of files.entries()) digests.set(`${names[n]}.bin`, await randomFile(path, 6 * MiB))

    // The first file fails for good at its commit; the others hang in their parts, the last waits its turn.
    await suite.service.hook('POST', '/faults', { match: { path: '/v1/uploads/*/complete' }, action: { status: 400, code: 'UPLOAD_PARTS_INCOMPLETE' }, times: 1 })
    await page.evaluate((paths) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|open': paths }), [files[0]])
    await inApp(page, 'const selection = await transfer.pick(); await session.uploads.submit(transfer, selection, null)')
    await page.locator('[data-upload-task="failed.bin"][data-phase="failed"]').waitFor()
    const hang = await suite.service.hook('POST', '/faults', { match: { kind: 'storage.partPut' }, action: { hang: true }, times: null })
    await page.evaluate((paths) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|open': paths }), files.slice(1))
    await inApp(page, 'const selection = await transfer.pick(); void session.uploads.submit(transfer, selection, null)')
    await until(async () => (await page.locator('[data-upload-task][data-phase="uploading"]').count()) === 3, 'three running files')
    await page.locator('[data-upload-task="queued.bin"][data-phase="queued"]').waitFor()
    assert.ok(BigInt((await usage(tokens.accessToken)).reservedBytes) > 0n)
    await suite.shoot(page, 'transfers-accounts-01-before-sign-out')

    const since = await lastSeq()
    await inApp(page, 'await session.logout()')
    assert.deepEqual(await taskNames(page), [])
    await page.locator('[data-ts-transfer-panel]').waitFor({ state: 'detached' })
    await suite.service.hook('DELETE', `/faults/${hang.id}`)
    // From the sign-out on, nothing but the sign-out itself went out in the account's name.
    assert.deepEqual(
      (await requestsSince(since)).filter((entry) => entry.kind === 'api').map((entry) => entry.path),
      ['/v1/auth/logout'],
    )
    // The failed file's session is owed to its account; the other files wait for it, pending.
    const owed = JSON.parse((await page.evaluate(() => localStorage.getItem('tessaro.owedUploadAborts'))) ?? '[]')
    assert.deepEqual(
      owed.map((/** @type {any} */ item) => item.owner),
      [tokens.user.id],
    )
    assert.deepEqual(
      desktop.native.uploadTasks.pending().map((record) => record.localPath),
      files.slice(1),
    )

    // Another account signs in on the same page: nothing of the first one is shown, retried or sent.
    const other = await desktop.signIn(page, 'test2')
    await until(async () => (await desktop.calls(page, 'list_pending_upload_tasks')).length === 2, "the other account's look at the records")
    assert.deepEqual(await taskNames(page), [])
    assert.equal(await page.locator('[data-ts-transfer-panel]').count(), 0)
    const afterSwitch = (await requestsSince(since)).filter((entry) => entry.path.startsWith('/v1/uploads') && entry.userId === other.user.id)
    assert.deepEqual(afterSwitch, [])
    assert.equal((await storedTree(other.accessToken)).size, 0)

    // The account signs in again: its owed abort is paid in its name and its files go up.
    await inApp(page, 'await session.logout()')
    const back = await desktop.signIn(page, 'test')
    await until(async () => desktop.native.uploadTasks.pending().length === 0, 'the files taken up again', 120_000)
    const stored = await storedTree(back.accessToken)
    assert.deepEqual([...stored.keys()].sort(), ['queued.bin', 'r2.bin', 'r3.bin', 'running.bin'])
    for (const [name, node] of stored) assert.equal(node.sha256, digests.get(name), name)
    assert.equal((await usage(back.accessToken)).reservedBytes, '0')
    const log = await requestsSince(since)
    assert.ok(log.filter((entry) => entry.method === 'DELETE' && entry.path.startsWith('/v1/uploads/')).every((entry) => entry.userId === tokens.user.id && entry.status === 204))
    assert.ok(log.filter((entry) => entry.path.startsWith('/v1/uploads') || entry.path === '/v1/files/folders').every((entry) => entry.userId === tokens.user.id))
  })

  test("a folder dropped on the files page, then a switch to another account in the middle: nothing reaches the other account's drive, and the uploads resume at the first account's next sign-in", async () => {
    await suite.service.reset({ edition: 'cn' })
    await suite.service.hook('PATCH', '/settings', { partSizeBytes: 5 * MiB })
    const desktop = await openDesktop()
    const { page, tokens } = await desktop.start('test')
    assert.ok(tokens)
    const root = join(scratch, 'switch', 'album')
    /** @type {Map<string, string>} */
    const sources = new Map()
    for (const relative of ['cover.bin', 'a/1.bin', 'a/2.bin', 'a/3.bin', 'b/1.bin', 'b/2.bin', 'b/3.bin', 'b/4.bin']) {
      sources.set(`album/${relative}`, await randomFile(join(root, relative), 6 * MiB))
    }
    await page.evaluate(() => (location.hash = '#/files'))
    await page.locator('[data-page="files"]').waitFor()
    await until(() => page.evaluate(() => /** @type {any} */ (window).__TESSARO_FAKE__.listenerCount('window://drag-drop') > 0), 'the files page listening for drops')

    // Slow part uploads, so that the switch comes while the folder is going up.
    const slow = await suite.service.hook('POST', '/faults', { match: { kind: 'storage.partPut' }, action: { delayMs: 300 }, times: null })
    await page.evaluate((path) => /** @type {any} */ (window).__TESSARO_FAKE__.emit('window://drag-drop', { paths: [path] }), root)
    await until(async () => desktop.native.log.some((entry) => entry.command === 'settle_upload_task' && entry.args.outcome === 'done'), 'a first file stored')
    await suite.shoot(page, 'transfers-accounts-02-before-switch')

    const since = await lastSeq()
    const other = await tokenSet('test2')
    await page.evaluate((set) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { sso_login: set }), other)
    await inApp(page, 'await session.switchAccount()')
    await until(async () => (await desktop.calls(page, 'list_pending_upload_tasks')).length === 2, "the other account's look at the records")
    await page.locator('[data-ts-transfer-panel]').waitFor({ state: 'detached' })
    await suite.service.hook('DELETE', `/faults/${slow.id}`)

    assert.deepEqual(
      (await requestsSince(since)).filter((entry) => entry.userId === other.user.id && (entry.path.startsWith('/v1/uploads') || entry.path === '/v1/files/folders')),
      [],
      'nothing sent for the other account',
    )
    assert.equal((await storedTree(other.accessToken)).size, 0, "nothing in the other account's drive")
    const left = desktop.native.uploadTasks.pending()
    assert.ok(left.length > 0, 'files left pending')
    const owners = await page.evaluate(
      (ids) => ids.map((id) => localStorage.getItem(`tessaro.uploadOwner.${id}`)),
      left.map((record) => record.taskId),
    )
    assert.ok(
      owners.every((owner) => owner === tokens.user.id),
      "each pending file still the first account's",
    )

    // The first account comes back: its files are taken up and the folder is complete, once.
    const back = await tokenSet('test')
    await page.evaluate((set) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { sso_login: set }), back)
    await inApp(page, 'await session.switchAccount()')
    await until(async () => desktop.native.uploadTasks.pending().length === 0, 'the files taken up again', 120_000)
    const stored = await storedTree(back.accessToken)
    assert.deepEqual(
      [...stored.keys()].sort(),
      [
        'album',
        'album/a',
        ...[...sources.keys()].filter((key) => key.startsWith('album/a/')),
        'album/b',
        ...[...sources.keys()].filter((key) => key.startsWith('album/b/')),
        'album/cover.bin',
      ].sort(),
    )
    for (const [relative, digest] of sources) assert.equal(stored.get(relative)?.sha256, digest, relative)
    assert.equal((await usage(back.accessToken)).reservedBytes, '0')
    // Asked as a fresh session of the other account (the switch ended the page's).
    assert.equal((await storedTree((await tokenSet('test2')).accessToken)).size, 0)
    assert.ok(
      (await requestsSince(0)).filter((entry) => entry.path.startsWith('/v1/uploads') || entry.path === '/v1/files/folders').every((entry) => entry.userId === tokens.user.id),
    )
  })

  test('a retry after the service ended the session starts afresh; a changed file says so, its session is aborted and its retry takes it as it is; dismiss aborts the session, again at the next start when it failed', async () => {
    await suite.service.reset({ edition: 'cn' })
    await suite.service.hook('PATCH', '/settings', { partSizeBytes: 5 * MiB })
    const desktop = await openDesktop()
    const first = await desktop.start('test')
    const { page } = first
    const tokens = /** @type {NonNullable<typeof first.tokens>} */ (first.tokens)
    const ended = join(scratch, 'failures', 'ended.bin')
    const changed = join(scratch, 'failures', 'changed.bin')
    const kept = join(scratch, 'failures', 'kept.bin')
    const dropped = join(scratch, 'failures', 'dropped.bin')
    const endedDigest = await randomFile(ended, 6 * MiB)
    await randomFile(changed, 6 * MiB)
    await randomFile(kept, 6 * MiB)
    await randomFile(dropped, 6 * MiB)
    /** @param {string} path */
    const uploadFailingCommit = async (path) => {
      await suite.service.hook('POST', '/faults', { match: { path: '/v1/uploads/*/complete' }, action: { status: 400, code: 'UPLOAD_PARTS_INCOMPLETE' }, times: 1 })
      await page.evaluate((paths) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|open': paths }), [path])
      await inApp(page, 'const selection = await transfer.pick(); await session.uploads.submit(transfer, selection, null)')
    }

    // The service ends the kept session (it expired): the retry opens a new upload under a new request id.
    await uploadFailingCommit(ended)
    const endedRow = page.locator('[data-upload-task="ended.bin"]')
    await endedRow.locator('[data-upload-retry]').waitFor()
    await suite.service.hook('POST', '/uploads/expire', {})
    const sinceRetry = await lastSeq()
    await endedRow.locator('[data-upload-retry]').click()
    // The kept session is tried first: the service says it has ended.
    await until(async () => (await requestsSince(sinceRetry)).some((entry) => entry.status === 409 && entry.path.startsWith('/v1/uploads/')), 'the ended session')
    await page.locator('[data-upload-task="ended.bin"][data-phase="failed"] [data-upload-retry]').waitFor()
    await endedRow.locator('[data-upload-retry]').click()
    await endedRow.waitFor({ state: 'detached' })
    const inits = (await requestsSince(0)).filter((entry) => entry.path === '/v1/uploads/init').map((entry) => entry.body.clientRequestId)
    assert.equal(inits.length, 2)
    assert.notEqual(inits[0], inits[1], 'a fresh request id')
    assert.equal((await storedTree(tokens.accessToken)).get('ended.bin')?.sha256, endedDigest)

    // The local file changed after the failure: the retry finds it changed, aborts its session and says so;
    // the next retry takes the file as it is now.
    await uploadFailingCommit(changed)
    const changedRow = page.locator('[data-upload-task="changed.bin"]')
    await changedRow.locator('[data-upload-retry]').waitFor()
    const changedDigest = await randomFile(changed, 6 * MiB)
    const sinceChange = await lastSeq()
    await changedRow.locator('[data-upload-retry]').click()
    await changedRow.locator('[data-upload-error]').filter({ hasText: '本地文件在上传失败后已变化，请重新选择该文件上传' }).waitFor()
    await suite.shoot(page, 'transfers-failures-01-changed')
    await until(
      async () => (await requestsSince(sinceChange)).some((entry) => entry.method === 'DELETE' && entry.path.startsWith('/v1/uploads/') && entry.status === 204),
      "the changed file's session aborted",
    )
    await changedRow.locator('[data-upload-retry]').click()
    await changedRow.waitFor({ state: 'detached' })
    assert.equal((await storedTree(tokens.accessToken)).get('changed.bin')?.sha256, changedDigest)

    // Dismissing aborts the kept session before the task leaves, and the reservation goes.
    await uploadFailingCommit(kept)
    const keptRow = page.locator('[data-upload-task="kept.bin"]')
    await keptRow.locator('[data-upload-action="dismiss"]').waitFor()
    const sinceDismiss = await lastSeq()
    await keptRow.locator('[data-upload-action="dismiss"]').click()
    await keptRow.waitFor({ state: 'detached' })
    const deletes = (await requestsSince(sinceDismiss)).filter((entry) => entry.method === 'DELETE' && entry.path.startsWith('/v1/uploads/'))
    assert.deepEqual(
      deletes.map((entry) => entry.status),
      [204],
    )
    assert.equal((await usage(tokens.accessToken)).reservedBytes, '0')

    // An abort the service cannot take now is sent again at the next start.
    await uploadFailingCommit(dropped)
    const droppedRow = page.locator('[data-upload-task="dropped.bin"]')
    await droppedRow.locator('[data-upload-action="dismiss"]').waitFor()
    await suite.service.hook('POST', '/faults', { match: { method: 'DELETE', path: '/v1/uploads/*' }, action: { status: 503 }, times: 1 })
    await droppedRow.locator('[data-upload-action="dismiss"]').click()
    await droppedRow.waitFor({ state: 'detached' })
    assert.ok(BigInt((await usage(tokens.accessToken)).reservedBytes) > 0n)
    const sinceRestart = await lastSeq()
    await page.close()
    const second = await desktop.start('test')
    await until(
      async () => (await requestsSince(sinceRestart)).some((entry) => entry.method === 'DELETE' && entry.path.startsWith('/v1/uploads/') && entry.status === 204),
      'the owed abort',
    )
    assert.ok(second.tokens)
    assert.equal((await usage(second.tokens.accessToken)).reservedBytes, '0')
  })

  test("a restored upload whose file information comes late, after its account signed out and another signed in, stays its account's", async () => {
    await suite.service.reset({ edition: 'cn' })
    const desktop = await openDesktop()
    const path = join(scratch, 'late', 'late.bin')
    const digest = await randomFile(path, 64 * 1024)
    // An earlier run of the account "test" left this upload pending.
    const owner = await tokenSet('test')
    const earlier = await desktop.start(null)
    await earlier.page.evaluate((id) => localStorage.setItem('tessaro.uploadOwner.late-1', id), owner.user.id)
    await earlier.page.close()
    desktop.native.uploadTasks.register({ taskId: 'late-1', localPath: path, parentId: null, clientRequestId: 'c-late' })

    // The file's information is slow to come; meanwhile the account signs out and another signs in.
    /** @type {() => void} */
    let answerFileInfo = () => {}
    desktop.holds.set('file_info', new Promise((resolve) => (answerFileInfo = () => resolve(undefined))))
    const since = await lastSeq()
    const { page } = await desktop.start('test')
    await until(async () => (await desktop.calls(page, 'file_info')).length === 1, 'the file information asked for')
    await inApp(page, 'await session.logout()')
    await desktop.signIn(page, 'test2')
    answerFileInfo()
    desktop.holds.delete('file_info')
    await until(async () => desktop.native.log.some((entry) => entry.command === 'file_info'), 'the file information answered')
    assert.deepEqual(await inApp(page, 'return session.uploads.tasks.map((task) => task.id)'), [], 'nothing handed to the queue')
    assert.deepEqual(await desktop.calls(page, 'register_upload_task'), [])
    assert.deepEqual(
      desktop.native.uploadTasks.pending(),
      [{ taskId: 'late-1', localPath: path, parentId: null, clientRequestId: 'c-late', sessionId: null, sourceIdentity: null }],
      'the record still pending',
    )
    assert.equal(await page.evaluate(() => localStorage.getItem('tessaro.uploadOwner.late-1')), owner.user.id, "the record still the first account's")

    // Its own account signs in again: the upload is taken up and stored there, under its request id.
    await inApp(page, 'await session.logout()')
    await desktop.signIn(page, 'test')
    await until(async () => desktop.native.uploadTasks.pending().length === 0, 'the restored upload')
    // Asked as fresh sessions of the two accounts (the page's own tokens are void or rotating).
    assert.equal((await storedTree((await tokenSet('test')).accessToken)).get('late.bin')?.sha256, digest)
    assert.equal((await storedTree((await tokenSet('test2')).accessToken)).size, 0, 'nothing reached the other account')
    const inits = (await requestsSince(since)).filter((entry) => entry.path === '/v1/uploads/init')
    assert.deepEqual(
      inits.map((entry) => [entry.userId, entry.body.clientRequestId]),
      [[owner.user.id, 'c-late']],
    )
  })

  test('a settle answered before its registration leaves no pending record; a pending record nobody owns is settled as failed at the next start', async () => {
    await suite.service.reset({ edition: 'cn' })
    const desktop = await openDesktop()
    const { page, tokens } = await desktop.start('test')
    assert.ok(tokens)
    // The program runs each command as its own task: here the registration is the slow one.
    desktop.delays.set('register_upload_task', 800)
    const path = join(scratch, 'records', 'quick.bin')
    await randomFile(path, 64 * 1024)
    await page.evaluate((paths) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|open': paths }), [path])
    await inApp(page, 'const selection = await transfer.pick(); await session.uploads.submit(transfer, selection, null)')
    await until(async () => desktop.native.log.some((entry) => entry.command === 'settle_upload_task' && entry.outcome), 'the settle')
    assert.deepEqual(desktop.native.uploadTasks.pending(), [])
    const order = desktop.native.log.filter((entry) => entry.command.endsWith('_upload_task')).map((entry) => entry.command)
    // Registered when tracked, again with the upload session once it is open, then settled.
    assert.deepEqual(order, ['register_upload_task', 'register_upload_task', 'settle_upload_task'])
    desktop.delays.clear()

    // A record left by an earlier run with no owner noted: it can be given to nobody.
    desktop.native.uploadTasks.register({ taskId: 'orphan-1', localPath: path, parentId: null, clientRequestId: 'c-orphan' })
    await page.close()
    const second = await desktop.start('test')
    await until(async () => desktop.native.uploadTasks.rows.get('orphan-1')?.state === 'failed', 'the orphan settled as failed')
    assert.deepEqual(desktop.native.uploadTasks.pending(), [])
    assert.deepEqual(await desktop.calls(second.page, 'file_info'), [])
  })
})

describe('downloads', () => {
  test('a download cut off resumes into the same file; an address that expired is replaced under the same task', async () => {
    await suite.service.reset({ edition: 'cn' })
    const desktop = await openDesktop()
    const { page } = await desktop.start('test')

    const bytes = randomBytes(40 * MiB)
    const stored = /** @type {any} */ (await suite.service.hook('POST', '/users/test/files?name=footage.mov&mimeType=video%2Fquicktime', bytes, 'application/octet-stream'))
    const node = stored
    const dest = join(scratch, 'downloads', 'footage.mov')
    await mkdir(dirname(dest), { recursive: true })
    await page.evaluate((path) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|save': path }), dest)

    // First run: the connection is cut after 12 MiB.
    await suite.service.hook('POST', '/faults', { match: { kind: 'storage.get' }, action: { cutAfterBytes: 12 * MiB, throttleBytesPerSec: 16 * MiB }, times: 1 })
    await inApp(page, 'await transfer.download(arg)', { id: node.id, name: node.name, size: String(node.size) })
    assert.deepEqual(await desktop.calls(page, 'plugin:dialog|save'), [{ defaultPath: 'footage.mov', title: '保存到' }])
    const row = page.locator('[data-download="footage.mov"]')
    await row.waitFor()
    await until(() => row.getAttribute('data-status').then((status) => status === 'failed'), 'the cut download to fail')
    assert.equal((await row.locator('[data-download-status]').textContent())?.trim(), '下载失败：网络请求失败，请稍后重试')
    const kept = (await stat(`${dest}.part`)).size
    assert.ok(kept > 0 && kept <= 12 * MiB, `the partial file is kept (${kept} bytes)`)
    await assert.rejects(stat(dest))

    // Second run: the first address has expired by the time storage looks at it (short-lived
    // addresses, the request held back); a fresh one is fetched and the rest is appended.
    await suite.service.hook('PATCH', '/settings', { presignExpiresSec: 3 })
    await suite.service.hook('POST', '/faults', { match: { kind: 'storage.get' }, action: { delayMs: 4500 }, times: 1 })
    await suite.service.hook('POST', '/faults', { match: { kind: 'storage.get' }, action: { throttleBytesPerSec: 8 * MiB }, times: 1 })
    const since = await lastSeq()
    const before = (await desktop.calls(page, 'download_file')).length
    await inApp(page, 'await transfer.download(arg)', { id: node.id, name: node.name, size: String(node.size) })
    await until(() => row.getAttribute('data-status').then((status) => status === 'active'), 'the second download')
    await until(async () => /B\/s · 剩余 .* · \d+%/.test((await row.locator('[data-download-status]').textContent()) ?? ''), 'speed and time left')
    await suite.shoot(page, 'transfers-02-download-progress')
    await until(() => row.getAttribute('data-status').then((status) => status === 'done'), 'the resumed download', 60_000)
    assert.equal((await row.locator('[data-download-status]').textContent())?.trim(), '已完成')

    assert.equal(sha256(await readFile(dest)), sha256(bytes), 'the file equals the stored one')
    await assert.rejects(stat(`${dest}.part`))
    const runs = /** @type {any[]} */ (await desktop.calls(page, 'download_file')).slice(before)
    assert.equal(runs.length, 2, 'called again after the expiry')
    assert.equal(runs[0].taskId, runs[1].taskId, 'under the same task id')
    assert.notEqual(runs[0].url, runs[1].url, 'with a fresh address')
    const log = await requestsSince(since)
    assert.equal(log.filter((entry) => entry.path === `/v1/files/${node.id}/download-url`).length, 2)
    const gets = log.filter((entry) => entry.kind === 'storage.get')
    assert.deepEqual(
      gets.map((entry) => [entry.status, entry.headers.range]),
      [
        [403, `bytes=${kept}-`],
        [206, `bytes=${kept}-`],
      ],
    )
    const finishes = /** @type {any[]} */ (await desktop.calls(page, 'finish_download'))
    assert.equal(finishes.length, 2, 'every run finished its task')
    await page.locator('[data-ts-transfer-panel]').waitFor({ state: 'detached', timeout: 10_000 })
  })

  test('a cancelled download leaves nothing behind and disappears at once; a cancelled save dialog starts nothing', async () => {
    await suite.service.reset({ edition: 'cn' })
    const desktop = await openDesktop()
    const { page } = await desktop.start('test')
    const stored = /** @type {any} */ (await suite.service.hook('POST', '/users/test/files?name=big.iso', randomBytes(24 * MiB), 'application/octet-stream'))
    const node = stored

    await page.evaluate(() => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|save': null }))
    await inApp(page, 'await transfer.download(arg)', { id: node.id, name: node.name, size: String(node.size) })
    assert.deepEqual(await desktop.calls(page, 'download_file'), [])
    assert.equal(await page.locator('[data-ts-transfer-panel]').count(), 0)

    const dest = join(scratch, 'downloads', 'big.iso')
    await mkdir(dirname(dest), { recursive: true })
    await page.evaluate((path) => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|save': path }), dest)
    await suite.service.hook('POST', '/faults', { match: { kind: 'storage.get' }, action: { throttleBytesPerSec: 2 * MiB }, times: 1 })
    await inApp(page, 'await transfer.download(arg)', { id: node.id, name: node.name, size: String(node.size) })
    const cancel = page.locator('[data-download="big.iso"] [data-download-cancel]')
    await cancel.waitFor()
    await until(
      async () =>
        (await stat(`${dest}.part`).then(
          (info) => info.size,
          () => 0,
        )) > 0,
      'bytes on disk',
    )
    assert.equal(await cancel.getAttribute('aria-label'), '取消下载 big.iso')
    await cancel.click()
    // Gone at once: not the failed entry's eight seconds.
    await page.locator('[data-ts-transfer-panel]').waitFor({ state: 'detached', timeout: 2000 })
    await until(async () => (await desktop.calls(page, 'finish_download')).length === 1, 'the finish')
    assert.deepEqual(desktop.native.log.find((entry) => entry.command === 'download_file')?.outcome, { error: 'DOWNLOAD_CANCELLED' })
    await assert.rejects(stat(`${dest}.part`))
    await assert.rejects(stat(dest))
  })
})

/** Depth of the folders this test makes, by name. @param {string} name */
function depthOf(name) {
  return { project: 1, docs: 2, media: 2, 2024: 3, raw: 3, q1: 4, day1: 4, day2: 4 }[name] ?? 0
}
