// The files page in Debian's Chromium against the stand-in: browsing and the breadcrumb, search,
// sort, the two views, new folder, rename and delete checked against the service's state, the
// service's own error text, realtime changes, the direct link on the clipboard, and protected
// folders.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'
import { request as httpsRequest } from 'node:https'
import { crc32, deflateSync } from 'node:zlib'
import { useSuite } from './suite.mjs'

const here = dirname(fileURLToPath(import.meta.url))

const suite = useSuite({ native: true })

/** @type {import('playwright-core').BrowserContext | undefined} */
let context

/** @param {number} ms */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

/** @param {() => Promise<boolean>} check @param {string} what */
async function until(check, what, ms = 10_000) {
  const deadline = Date.now() + ms
  while (!(await check().catch(() => false))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

// Each node is made a few milliseconds after the one before, so orders by creation time are known.

/** A folder of the user "test". @param {string} name @param {{ parentId?: string, protectedRole?: string }} [extra] */
async function addFolder(name, extra = {}) {
  const node = await suite.service.hook('POST', '/users/test/folders', { name, ...extra })
  await sleep(5)
  return node
}

/** A stored file of the user "test". @param {string} name @param {string} text @param {string} mimeType @param {string} [parentId] */
async function addFile(name, text, mimeType, parentId) {
  const query = new URLSearchParams({ name, mimeType, ...(parentId ? { parentId } : {}) })
  const node = await suite.service.hook('POST', `/users/test/files?${query}`, new TextEncoder().encode(text), mimeType)
  await sleep(5)
  return node
}

/**
 * A fresh stand-in, a browser signed in as "test" (tokens set once, before the page starts)
 * and the files page open. `storage` presets local storage entries; with `native`, the fake
 * program answers the commands preview generation sends.
 * @param {{ before?: () => Promise<void>, storage?: Record<string, string>, native?: boolean }} [options]
 */
async function openFiles(options = {}) {
  context = await suite.newContext({ native: options.native })
  await suite.service.attach(context, { edition: 'cn' })
  await options.before?.()
  const tokens = await suite.signIn(context, { storage: options.storage })
  const page = await context.newPage()
  await page.goto(`${suite.pages.origin}/index.html#/files`)
  await page.locator('[data-files-view]').waitFor()
  await page.locator('[data-list-loading]').waitFor({ state: 'detached' })
  return { page, tokens }
}

/**
 * The service's answer to an API request made with the page's session (the page's requests go
 * to the stand-in, so this reads the service's own state).
 * @param {import('playwright-core').Page} page @param {string} path
 */
function serviceGet(page, path) {
  return page.evaluate(async (path) => {
    const answer = await fetch(`https://localhost:47443/v1${path}`, { headers: { Authorization: `Bearer ${localStorage.getItem('ts.access')}` } })
    return answer.json()
  }, path)
}

/**
 * Gives a stored file a picture preview as preview generation stores one: a 96 px list picture
 * and a larger picture drawn in the page, uploaded to their presigned addresses and recorded.
 * @param {import('playwright-core').Page} page @param {string} nodeId
 */
function givePicturePreview(page, nodeId) {
  return page.evaluate(
    async ({ nodeId, origin }) => {
      const token = localStorage.getItem('ts.access')
      /** @param {string} path @param {RequestInit} [init] */
      const api = (path, init = {}) => fetch(`https://localhost:47443/v1${path}`, { ...init, headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' } })
      /** @param {number} width @param {number} height */
      const picture = (width, height) => {
        const canvas = document.createElement('canvas')
        canvas.width = width
        canvas.height = height
        const g = /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d'))
        const gradient = g.createLinearGradient(0, 0, width, height)
        gradient.addColorStop(0, '#a855f7')
        gradient.addColorStop(1, '#22d3ee')
        g.fillStyle = gradient
        g.fillRect(0, 0, width, height)
        return new Promise((resolve) => canvas.toBlob(resolve, 'image/png'))
      }
      const list = /** @type {Blob} */ (await picture(96, 96))
      const large = /** @type {Blob} */ (await picture(400, 300))
      const presign = await api(`/files/${nodeId}/preview/presign`, {
        method: 'POST',
        body: JSON.stringify({
          assets: [
            { slot: 'list', contentType: 'image/png', size: list.size },
            { slot: 'preview', contentType: 'image/png', size: large.size },
          ],
        }),
      }).then((answer) => answer.json())
      /** @type {Record<string, string>} */
      const keys = {}
      for (const upload of /** @type {Array<{ slot: string, url: string, key: string }>} */ (presign.uploads)) {
        // The stand-in signs its own port; the browser reaches it through the edition's origin.
        const address = new URL(upload.url)
        await fetch(`${origin}${address.pathname}${address.search}`, { method: 'PUT', headers: { 'Content-Type': 'image/png' }, body: upload.slot === 'list' ? list : large })
        keys[upload.slot] = upload.key
      }
      const record = { v: 1, status: 'ready', list: { key: keys.list, width: 96, height: 96 }, preview: { key: keys.preview, width: 400, height: 300 } }
      const answer = await api(`/files/${nodeId}/preview`, { method: 'PATCH', body: JSON.stringify({ preview: record }) })
      if (!answer.ok) throw new Error(`preview record refused: ${answer.status} ${await answer.text()}`)
    },
    { nodeId, origin: suite.service.origin },
  )
}

/**
 * A call of the stand-in's API as another client of the same user.
 * @param {string} method @param {string} path @param {string} token @param {unknown} body
 */
function apiCall(method, path, token, body) {
  return new Promise((resolve, reject) => {
    const req = httpsRequest(
      `${suite.service.addresses.apiBase}${path}`,
      { method, ca: suite.service.ca, headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' } },
      (res) => {
        let text = ''
        res.on('data', (chunk) => (text += chunk))
        res.on('end', () => ((res.statusCode ?? 0) < 300 ? resolve(text ? JSON.parse(text) : null) : reject(new Error(`${method} ${path}: ${res.statusCode} ${text}`))))
      },
    )
    req.on('error', reject)
    req.end(JSON.stringify(body))
  })
}

/** A PNG of one colour. @param {number} width @param {number} height */
function png(width, height) {
  /** @param {string} type @param {Buffer} data */
  const chunk = (type, data) => {
    const head = Buffer.alloc(8)
    head.writeUInt32BE(data.length, 0)
    head.write(type, 4, 'latin1')
    const tail = Buffer.alloc(4)
    tail.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, 'latin1'), data])), 0)
    return Buffer.concat([head, data, tail])
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8) // 8-bit RGB
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [168, 85, 247]).flat())])
  const pixels = Buffer.concat(Array.from({ length: height }, () => row))
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', deflateSync(pixels)), chunk('IEND', Buffer.alloc(0))])
}

/** Names of the rows shown, in order. @param {import('playwright-core').Page} page */
const rowNames = (page) => page.locator('[data-files-view] [data-node]').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-node')))

/** Waits until the rows shown are exactly `names`. @param {import('playwright-core').Page} page @param {string[]} names */
async function rowsAre(page, names) {
  await until(async () => JSON.stringify(await rowNames(page)) === JSON.stringify(names), `rows ${names.join(', ')}`)
}

/** The query of the service's last GET "/v1/files". */
async function lastListQuery() {
  const log = /** @type {{ entries: any[] }} */ (await suite.service.hook('GET', '/requests?pathPrefix=/v1/files&method=GET'))
  return log.entries.filter((entry) => entry.path === '/v1/files').at(-1)?.query
}

/** Toast titles shown now. @param {import('playwright-core').Page} page */
const toastTitles = (page) => page.locator('.ts-toast[data-state="open"] [data-toast-title]').allTextContents()

/** @param {import('playwright-core').Page} page @param {string} title */
async function toastShown(page, title) {
  await page.locator('.ts-toast[data-state="open"] [data-toast-title]', { hasText: title }).first().waitFor()
  const toast = page.locator('.ts-toast[data-state="open"]', { has: page.locator('[data-toast-title]', { hasText: title }) }).first()
  return (await toast.locator('[data-toast-description]').count()) ? toast.locator('[data-toast-description]').textContent() : null
}

describe('files page', () => {
  test('browses into a folder and back by the breadcrumb, with a collapsed trail past three levels', async () => {
    const { page } = await openFiles({
      async before() {
        let parent = /** @type {any} */ (await addFolder('一级'))
        for (const name of ['二级', '三级', '四级', '五级']) parent = await addFolder(name, { parentId: parent.id })
        await addFile('readme.txt', 'hello', 'text/plain')
      },
    })
    await rowsAre(page, ['一级', 'readme.txt'])

    for (const name of ['一级', '二级', '三级', '四级', '五级'].slice(0, 4)) {
      await page.locator(`[data-node="${name}"] [data-open]`).click()
      await page.locator(`[data-breadcrumb] [data-crumb="${name}"]`).waitFor()
    }
    // Four levels: the first, "…" for the hidden one, and the last two.
    assert.deepEqual(await page.locator('[data-breadcrumb] > [data-crumb]').evaluateAll((b) => b.map((e) => e.getAttribute('data-crumb'))), ['root', '一级', '三级', '四级'])
    assert.equal(await page.locator('[data-crumb-hidden]').getAttribute('aria-label'), '查看折叠的 1 级目录')
    await rowsAre(page, ['五级'])
    const query = await lastListQuery()
    assert.equal(query.foldersFirst, 'true')
    assert.ok(query.parentId)

    await page.locator('[data-crumb-hidden]').click()
    await page.locator('[data-crumb-menu] [data-crumb="二级"]').click()
    await rowsAre(page, ['三级'])
    assert.deepEqual(await page.locator('[data-breadcrumb] [data-crumb]').evaluateAll((b) => b.map((e) => e.getAttribute('data-crumb'))), ['root', '一级', '二级'])

    await page.locator('[data-crumb="一级"]').click()
    await rowsAre(page, ['二级'])
    await page.locator('[data-crumb="root"]').click()
    await rowsAre(page, ['一级', 'readme.txt'])
    assert.equal((await lastListQuery()).parentId, undefined)
  })

  test('searches all files by text, match and category, and opens a folder from the results', async () => {
    const { page } = await openFiles({
      async before() {
        const shoot = /** @type {any} */ (await addFolder('拍摄'))
        await addFile('scene-01.mp4', 'v1', 'video/mp4', shoot.id)
        await addFile('scene-02.mov', 'v2', 'video/quicktime', shoot.id)
        await addFile('poster-scene.jpg', 'p', 'image/jpeg')
        await addFolder('scene-notes', { parentId: shoot.id })
      },
    })
    await page.locator('[data-search]').fill('scene')
    await page.locator('[data-search-results]').waitFor()
    await rowsAre(page, ['scene-notes', 'poster-scene.jpg', 'scene-02.mov', 'scene-01.mp4'])
    assert.deepEqual(await lastListQuery(), { skip: '0', take: '50', q: 'scene', match: 'contains', category: 'all', sort: 'createdAt', order: 'desc' })
    // Search results carry their path under the name.
    assert.equal(await page.locator('[data-node="scene-01.mp4"] [data-meta-line]').textContent(), '/拍摄/scene-01.mp4')

    await page.locator('[data-search-match]').selectOption('prefix')
    await rowsAre(page, ['scene-notes', 'scene-02.mov', 'scene-01.mp4'])
    await page.locator('[data-search-category]').selectOption('video')
    await rowsAre(page, ['scene-02.mov', 'scene-01.mp4'])
    assert.deepEqual(await lastListQuery(), { skip: '0', take: '50', q: 'scene', match: 'prefix', category: 'video', sort: 'createdAt', order: 'desc' })
    // The size and modified columns cannot sort a search.
    assert.equal(await page.locator('[data-sort-column="size"]').isDisabled(), true)
    assert.equal(await page.locator('[data-sort-column="modified"]').getAttribute('title'), '搜索时仅支持按名称或创建时间排序')

    await page.locator('[data-search-category]').selectOption('all')
    await rowsAre(page, ['scene-notes', 'scene-02.mov', 'scene-01.mp4'])
    await page.locator('[data-node="scene-notes"] [data-open]').click()
    await page.locator('[data-breadcrumb] [data-crumb="scene-notes"]').waitFor()
    assert.deepEqual(await page.locator('[data-breadcrumb] [data-crumb]').evaluateAll((b) => b.map((e) => e.getAttribute('data-crumb'))), ['root', 'scene-notes'])
    assert.equal(await page.locator('[data-search]').inputValue(), '')
    await page.locator('[data-list-empty]').waitFor()

    // Escape in the field ends a search.
    await page.locator('[data-crumb="root"]').click()
    await page.locator('[data-search]').fill('poster')
    await rowsAre(page, ['poster-scene.jpg'])
    await page.locator('[data-search]').press('Escape')
    await rowsAre(page, ['拍摄', 'poster-scene.jpg'])
    assert.equal(await page.locator('[data-search-results]').count(), 0)
  })

  test('sorts by the menu, the order button and the columns, and keeps the choice', async () => {
    const { page } = await openFiles({
      async before() {
        await addFile('b-medium.txt', 'x'.repeat(200), 'text/plain')
        await addFile('a-large.txt', 'x'.repeat(3000), 'text/plain')
        await addFile('c-small.txt', 'x', 'text/plain')
        await addFolder('z-folder')
      },
    })
    // Newest first, folders first.
    await rowsAre(page, ['z-folder', 'c-small.txt', 'a-large.txt', 'b-medium.txt'])

    await page.locator('[data-action="sort-menu"]').click()
    await page.locator('[data-sort-menu] [data-sort-key="name"]').click()
    await rowsAre(page, ['z-folder', 'a-large.txt', 'b-medium.txt', 'c-small.txt'])
    assert.deepEqual([(await lastListQuery()).sort, (await lastListQuery()).order], ['name', 'asc'])

    await page.locator('[data-action="sort-order"]').click()
    await rowsAre(page, ['z-folder', 'c-small.txt', 'b-medium.txt', 'a-large.txt'])

    await page.locator('[data-sort-column="size"]').click()
    await rowsAre(page, ['z-folder', 'a-large.txt', 'b-medium.txt', 'c-small.txt'])
    assert.deepEqual([(await lastListQuery()).sort, (await lastListQuery()).order], ['size', 'desc'])

    await page.reload()
    await rowsAre(page, ['z-folder', 'a-large.txt', 'b-medium.txt', 'c-small.txt'])
    assert.equal(await page.evaluate(() => localStorage.getItem('ts-files-sort')), '{"key":"size","order":"desc"}')
  })

  test('switches between list and grid, keeps the view after a reload; a protected folder offers no rename, move or delete', async () => {
    const { page } = await openFiles({
      async before() {
        await addFolder('系统资料', { protectedRole: 'system' })
        await addFolder('项目')
        await addFile('剧本终稿 第三版 修订 导演批注 最终确认版本 A.txt', '内容', 'text/plain')
        await addFile('notes.md', '# notes', 'text/markdown')
      },
    })
    await rowsAre(page, ['项目', '系统资料', 'notes.md', '剧本终稿 第三版 修订 导演批注 最终确认版本 A.txt'])
    assert.equal(await page.locator('[data-files-view]').getAttribute('data-view-mode'), 'list')

    // A protected folder: share only, in the row's menu, which therefore has no "more" button...
    const protectedRow = page.locator('[data-node="系统资料"]')
    assert.equal(await protectedRow.locator('[data-protected-badge]').count(), 1)
    assert.equal(await protectedRow.locator('[data-action="more"]').count(), 0)
    assert.equal(await protectedRow.locator('[data-action="share"]').count(), 1)
    // ...while an ordinary folder offers rename, move and delete.
    await page.locator('[data-node="项目"] [data-action="more"]').click()
    assert.deepEqual(await page.locator('[data-node-menu] [data-menu-item]').evaluateAll((i) => i.map((e) => e.getAttribute('data-menu-item'))), ['rename', 'move', 'delete'])
    await page.keyboard.press('Escape')
    await page.locator('[data-node-menu]').waitFor({ state: 'detached' })
    await page.waitForTimeout(400)
    await suite.shoot(page, 'files-01-list')

    await page.locator('[data-view="grid"]').click()
    await page.locator('[data-files-grid]').waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('ts-files-view-mode')), 'grid')
    // In the grid a protected folder has the share corner button and a menu with share hidden: no menu at all.
    const tile = page.locator('[data-files-grid] [data-node="系统资料"]')
    await tile.hover()
    assert.deepEqual(await tile.locator('[data-tile-actions] [data-action]').evaluateAll((b) => b.map((e) => e.getAttribute('data-action'))), ['share'])
    const folderTile = page.locator('[data-files-grid] [data-node="项目"]')
    await folderTile.hover()
    assert.deepEqual(await folderTile.locator('[data-tile-actions] [data-action]').evaluateAll((b) => b.map((e) => e.getAttribute('data-action'))), ['share', 'rename', 'more'])
    await page.mouse.move(1, 1)
    await page.waitForTimeout(400)
    await suite.shoot(page, 'files-02-grid')

    await page.reload()
    await page.locator('[data-files-grid]').waitFor()
    assert.equal(await page.locator('[data-view="grid"]').getAttribute('aria-pressed'), 'true')
    await page.locator('[data-view="list"]').click()
    await page.locator('[data-files-list]').waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('ts-files-view-mode')), 'list')
  })

  test('creates, renames and deletes, as the service then holds it; a rename conflict shows the service text', async () => {
    const { page } = await openFiles({ before: async () => void (await addFile('draft.txt', 'draft', 'text/plain')) })
    await rowsAre(page, ['draft.txt'])

    // A bad name is refused before any request, and the dialog stays.
    await page.locator('[data-action="new-folder"]').click()
    const folderDialog = page.locator('[role="dialog"]', { hasText: '新建文件夹' })
    await folderDialog.locator('[data-dialog-input]').fill('CON')
    await folderDialog.locator('[data-action="confirm"]').click()
    await toastShown(page, '名称是 Windows 系统保留名称')
    assert.equal(await folderDialog.isVisible(), true)
    await folderDialog.locator('[data-dialog-input]').fill('  剪辑素材  ')
    await folderDialog.locator('[data-dialog-input]').press('Enter')
    assert.equal(await toastShown(page, '文件夹已创建'), '剪辑素材')
    await rowsAre(page, ['剪辑素材', 'draft.txt'])
    const root = /** @type {{ items: any[] }} */ (await serviceGet(page, '/files?skip=0&take=50'))
    const created = root.items.find((node) => node.name === '剪辑素材')
    assert.equal(created?.type, 'FOLDER')
    assert.equal(created?.parentId, null)

    // Rename to a name taken in the same folder: the service's own text.
    await addFile('final.txt', 'final', 'text/plain')
    await rowsAre(page, ['剪辑素材', 'final.txt', 'draft.txt'])
    await page.locator('[data-node="draft.txt"] [data-action="more"]').click()
    await page.locator('[data-node-menu] [data-menu-item="rename"]').click()
    const renameDialog = page.locator('[role="dialog"]', { hasText: '重命名' })
    assert.equal(await renameDialog.locator('[data-dialog-input]').inputValue(), 'draft.txt')
    await renameDialog.locator('[data-dialog-input]').fill('final.txt')
    await renameDialog.locator('[data-action="confirm"]').click()
    assert.equal(await toastShown(page, '重命名失败'), '同一目录下已有同名文件或文件夹')

    await page.locator('[data-node="draft.txt"] [data-action="more"]').click()
    await page.locator('[data-node-menu] [data-menu-item="rename"]').click()
    await renameDialog.locator('[data-dialog-input]').fill('draft v2.txt')
    await renameDialog.locator('[data-action="confirm"]').click()
    assert.equal(await toastShown(page, '已重命名'), 'draft v2.txt')
    await rowsAre(page, ['剪辑素材', 'final.txt', 'draft v2.txt'])

    await page.locator('[data-node="draft v2.txt"] [data-action="more"]').click()
    await page.locator('[data-node-menu] [data-menu-item="delete"]').click()
    const deleteDialog = page.locator('[role="dialog"]', { hasText: '删除确认' })
    assert.match((await deleteDialog.textContent()) ?? '', /确定删除「draft v2\.txt」？可在回收站还原。/)
    await deleteDialog.locator('[data-action="confirm"]').click()
    assert.equal(await toastShown(page, '已移入回收站'), 'draft v2.txt')
    await rowsAre(page, ['剪辑素材', 'final.txt'])

    const after = /** @type {{ items: any[] }} */ (await serviceGet(page, '/files?skip=0&take=50'))
    assert.deepEqual(after.items.map((node) => node.name).sort(), ['final.txt', '剪辑素材'])
    const trash = /** @type {{ items: any[] }} */ (await serviceGet(page, '/files/trash'))
    assert.deepEqual(
      trash.items.map((node) => node.name),
      ['draft v2.txt'],
    )
    assert.deepEqual(await toastTitles(page).then((titles) => titles.includes('加载失败')), false)
  })

  test('shows picture previews in tiles and list thumbnails, and the hover preview over a row', async () => {
    /** @type {any} */
    let still
    const { page } = await openFiles({
      async before() {
        still = await addFile('剧照 01.png', 'not decoded here', 'image/png')
        await addFile('plain.txt', 'text', 'text/plain')
      },
    })
    await rowsAre(page, ['plain.txt', '剧照 01.png'])
    await givePicturePreview(page, still.id)
    // The record's change reaches the page through the realtime channel.
    await page.locator('[data-node="剧照 01.png"] [data-file-thumb] img').waitFor()

    const row = page.locator('[data-node="剧照 01.png"]')
    const name = row.locator('[data-open]')
    const box = /** @type {{ x: number, y: number, width: number, height: number }} */ (await name.boundingBox())
    await page.mouse.move(box.x + 5, box.y + box.height / 2)
    await page.locator('[data-hover-preview]').waitFor()
    assert.equal(await page.locator('[data-hover-preview-name]').textContent(), '剧照 01.png')
    const shown = /** @type {{ width: number, height: number }} */ (await page.locator('[data-hover-preview]').boundingBox())
    assert.deepEqual([Math.round(shown.width), Math.round(shown.height)], [320, 240 + 38])
    await page.waitForTimeout(300)
    await suite.shoot(page, 'files-03-hover-preview')
    // Opening the file takes the box away: it would sit above the preview dialog, and the pointer
    // moving over the dialog inside the row's zone does not bring it back.
    await name.click()
    await page.locator('[data-preview-dialog]').waitFor()
    await page.locator('[data-hover-preview]').waitFor({ state: 'detached' })
    await page.mouse.move(box.x + 12, box.y + box.height / 2)
    await page.waitForTimeout(450)
    assert.equal(await page.locator('[data-hover-preview]').count(), 0)
    await page.keyboard.press('Escape')
    await page.locator('[data-preview-dialog]').waitFor({ state: 'detached' })
    // Off the row: gone after the grace time.
    await page.mouse.move(box.x + 5, 5)
    await page.locator('[data-hover-preview]').waitFor({ state: 'detached' })
    // A row without a picture gets none.
    const plain = /** @type {{ x: number, y: number, width: number, height: number }} */ (await page.locator('[data-node="plain.txt"] [data-open]').boundingBox())
    await page.mouse.move(plain.x + 5, plain.y + plain.height / 2)
    await page.waitForTimeout(500)
    assert.equal(await page.locator('[data-hover-preview]').count(), 0)

    await page.locator('[data-view="grid"]').click()
    const tile = page.locator('[data-files-grid] [data-node="剧照 01.png"] [data-file-tile]')
    await tile.locator('[data-tile-image]').waitFor()
    await until(async () => (await tile.getAttribute('data-showing')) === 'image' && (await tile.locator('[data-tile-loading]').count()) === 0, 'the tile picture')
    await page.mouse.move(1, 1)
    await page.waitForTimeout(400)
    await suite.shoot(page, 'files-04-grid-with-pictures')
  })

  test('opens a file in the preview dialog and renames and deletes it from there', async () => {
    const { page } = await openFiles({
      async before() {
        await suite.service.hook('POST', `/users/test/files?${new URLSearchParams({ name: 'still.png', mimeType: 'image/png' })}`, png(40, 30), 'image/png')
        await addFile('notes.txt', 'notes', 'text/plain')
      },
    })
    await rowsAre(page, ['notes.txt', 'still.png'])
    await page.locator('[data-node="still.png"] [data-open]').click()
    const dialog = page.locator('[data-preview-dialog]')
    await dialog.waitFor()
    assert.equal(await dialog.locator('[data-preview-name]').textContent(), 'still.png')
    assert.equal(
      await dialog
        .locator('[data-preview-position]')
        .textContent()
        .then((t) => t?.trim()),
      '2 / 2',
    )
    await dialog.locator('[data-viewer="image"] img').waitFor()

    await dialog.locator('[data-action="more"]').click()
    await page.locator('[data-menu-item="rename"]').last().click()
    const renameDialog = page.locator('[role="dialog"]', { hasText: '重命名' }).last()
    await renameDialog.locator('[data-dialog-input]').fill('still-01.png')
    await renameDialog.locator('[data-dialog-input]').press('Enter')
    assert.equal(await toastShown(page, '已重命名'), 'still-01.png')
    await dialog.locator('[data-preview-name]', { hasText: 'still-01.png' }).waitFor()

    await dialog.locator('[data-action="delete"]').click()
    const deleteDialog = page.locator('[role="dialog"]', { hasText: '删除确认' })
    await deleteDialog.locator('[data-action="confirm"]').click()
    assert.equal(await toastShown(page, '已移入回收站'), 'still-01.png')
    await dialog.waitFor({ state: 'detached' })
    await rowsAre(page, ['notes.txt'])
    const trash = /** @type {{ items: any[] }} */ (await serviceGet(page, '/files/trash'))
    assert.deepEqual(
      trash.items.map((node) => node.name),
      ['still-01.png'],
    )
  })

  test('makes a missing picture preview on request and backfills a picture that never had one', async () => {
    const { page } = await openFiles({
      native: true,
      async before() {
        const query = (/** @type {string} */ name) => new URLSearchParams({ name, mimeType: 'image/png' })
        const failed = /** @type {any} */ (await suite.service.hook('POST', `/users/test/files?${query('failed.png')}`, png(64, 48), 'image/png'))
        await sleep(5)
        await suite.service.hook('POST', `/users/test/files?${query('fresh.png')}`, png(48, 64), 'image/png')
        // A failure record, as a failed generation leaves it: never backfilled, but the button is
        // offered while there is no thumbnail.
        const { accessToken } = /** @type {any} */ (await suite.service.hook('POST', '/sessions', { user: 'test' }))
        await apiCall('PATCH', `/files/${failed.id}/preview`, accessToken, { preview: { v: 1, status: 'none' } })
      },
    })

    // The one without any record is backfilled by itself.
    await page.locator('[data-node="fresh.png"] [data-file-thumb] img').waitFor({ timeout: 20_000 })
    const generate = page.locator('[data-node="failed.png"] [data-action="generate-preview"]')
    await generate.waitFor()
    const copies = () => suite.native.calls.filter((call) => call.command === 'download_preview_source').length
    assert.equal(copies(), 1)

    // On request from the preview dialog: its button goes once the page's row has a thumbnail.
    await page.locator('[data-node="failed.png"] [data-open]').click()
    const dialog = page.locator('[data-preview-dialog]')
    const dialogGenerate = dialog.locator('[data-action="generate"]')
    await dialogGenerate.click()
    assert.equal(await toastShown(page, '正在生成预览…'), 'failed.png')
    await toastShown(page, '预览已生成')
    await dialogGenerate.waitFor({ state: 'detached' })
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    await page.locator('[data-node="failed.png"] [data-file-thumb] img').waitFor()
    assert.equal(await generate.count(), 0)
    assert.equal(copies(), 2)
    const stored = /** @type {{ items: any[] }} */ (await serviceGet(page, '/files?skip=0&take=50'))
    for (const node of stored.items) {
      assert.equal(node.preview?.status, 'ready', node.name)
      assert.deepEqual([node.preview.list.width, node.preview.list.height], [96, 96], node.name)
    }
    // Both copies were removed again.
    assert.equal(suite.native.calls.filter((call) => call.command === 'remove_preview_source').length, 2)
  })

  test('the backfill takes the preview lease before fetching: a picture whose preview is being made elsewhere is never fetched', async () => {
    /** @type {any} */
    let busy
    const copiesBefore = suite.native.calls.filter((call) => call.command === 'download_preview_source').length
    const { page } = await openFiles({
      native: true,
      async before() {
        const query = (/** @type {string} */ name) => new URLSearchParams({ name, mimeType: 'image/png' })
        busy = await suite.service.hook('POST', `/users/test/files?${query('just-uploaded.png')}`, png(64, 48), 'image/png')
        await sleep(5)
        await suite.service.hook('POST', `/users/test/files?${query('old.png')}`, png(48, 64), 'image/png')
        // The uploading client makes this one's previews from its local file and holds the lease.
        const { accessToken } = /** @type {any} */ (await suite.service.hook('POST', '/sessions', { user: 'test' }))
        const lease = await apiCall('POST', `/files/${busy.id}/preview/lease`, accessToken, { group: 'cloud' })
        assert.equal(/** @type {any} */ (lease).acquired, true)
      },
    })
    await page.locator('[data-node="old.png"] [data-file-thumb] img').waitFor({ timeout: 20_000 })
    await page.locator('[data-auto-preview]').waitFor({ state: 'detached', timeout: 20_000 })
    const copies = suite.native.calls.filter((call) => call.command === 'download_preview_source')
    assert.equal(copies.length - copiesBefore, 1, 'only the free picture was fetched')
    const log = /** @type {{ entries: any[] }} */ (await suite.service.hook('GET', `/requests?pathPrefix=/v1/files/${busy.id}`))
    assert.deepEqual(
      log.entries.map((entry) => `${entry.method} ${entry.path.slice(`/v1/files/${busy.id}`.length)} ${entry.status}`),
      ['POST /preview/lease 200', 'POST /preview/lease 200'],
      "the other client's claim and the page's refused one, nothing else: no access address, no copy",
    )
  })

  test('a refresh while a new search text waits for its turn starts that text at the first page, never with the old cursor', async () => {
    const { page } = await openFiles({
      async before() {
        for (let n = 1; n <= 60; n += 1) await addFile(`alpha-${String(n).padStart(2, '0')}.txt`, `a${n}`, 'text/plain')
        await addFile('beta-01.txt', 'b', 'text/plain')
      },
    })
    await page.locator('[data-search]').fill('alpha')
    await page.locator('[data-search-results]').waitFor()
    await page.locator('[data-cursor-pagination] [data-action="next"]').click()
    await until(async () => (await lastListQuery())?.cursor !== undefined, 'the second page')
    await until(async () => (await rowNames(page)).length === 10, 'the ten rows of page 2')
    const before = /** @type {{ lastSeq: number }} */ (await suite.service.hook('GET', '/requests?since=999999999')).lastSeq

    // The new text is typed and the list refreshed in the same moment, inside the typing delay.
    await page.evaluate(() => {
      const input = /** @type {HTMLInputElement} */ (document.querySelector('[data-search]'))
      input.value = 'beta'
      input.dispatchEvent(new Event('input', { bubbles: true }))
      const refresh = /** @type {HTMLButtonElement} */ (document.querySelector('[data-action="refresh"]'))
      refresh.click()
    })
    await rowsAre(page, ['beta-01.txt'])
    await page.waitForTimeout(600)
    const log = /** @type {{ entries: any[] }} */ (await suite.service.hook('GET', `/requests?since=${before}&pathPrefix=/v1/files&method=GET`))
    const searches = log.entries.filter((entry) => entry.path === '/v1/files' && entry.query.q === 'beta')
    assert.ok(searches.length >= 1)
    for (const entry of searches) {
      assert.equal(entry.query.cursor, undefined, JSON.stringify(entry.query))
      assert.equal(entry.status, 200)
    }
    assert.deepEqual(await toastTitles(page), [])
  })

  test('shows a change made at the service through the realtime channel without a reload', async () => {
    const { page } = await openFiles({ before: async () => void (await addFolder('已有')) })
    await rowsAre(page, ['已有'])
    await page.evaluate(() => {
      ;/** @type {any} */ (window).__sameDocument = true
    })
    await until(async () => /** @type {{ connections: any[] }} */ (await suite.service.hook('GET', '/realtime')).connections.length > 0, 'the realtime connection')

    const started = Date.now()
    await addFolder('别处新建')
    await rowsAre(page, ['别处新建', '已有'])
    // Well before the 30 s poll: the realtime notice did it.
    assert.ok(Date.now() - started < 5000)
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).__sameDocument), true)
  })

  test('copies the direct link of a file to the clipboard', async () => {
    const { page } = await openFiles({ before: async () => void (await addFile('cut.txt', 'the final cut', 'text/plain')) })
    await context?.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.pages.origin })
    await rowsAre(page, ['cut.txt'])
    await page.locator('[data-node="cut.txt"] [data-action="copy-link"]').click()
    const settings = /** @type {{ presignExpiresSec: number }} */ (await suite.service.hook('GET', '/settings'))
    assert.equal(await toastShown(page, `文件直链已复制（${Math.round(settings.presignExpiresSec / 60)} 分钟内有效）`), 'cut.txt')
    const copied = await page.evaluate(() => navigator.clipboard.readText())
    const address = new URL(copied)
    assert.equal(address.hostname, 'localhost')
    assert.match(address.pathname, /^\/s3\//)
    // The address reads the file itself. This stand-in runs on a port of its own, which the
    // browser reaches through the edition's origin.
    const local = `${suite.service.origin}${address.pathname}${address.search}`
    assert.equal(await page.evaluate((url) => fetch(url).then((answer) => answer.text()), local), 'the final cut')
    const accessed = /** @type {{ entries: any[] }} */ (await suite.service.hook('GET', '/requests?pathPrefix=/v1/files/'))
    assert.equal(accessed.entries.filter((entry) => entry.path.endsWith('/access-url')).length, 1)
  })
})
