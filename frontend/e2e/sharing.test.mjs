// Sharing, the trash and moving, in Debian's Chromium against the stand-in: a share made in the
// share dialog whose copied link opens the stand-in's share page; the shares page copying and
// revoking; deleting, restoring and purging; moving by the dialog and by dragging rows. Every
// step is checked against the stand-in's own state.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { request as httpsRequest } from 'node:https'
import { deflateSync } from 'node:zlib'
import { useSuite } from './suite.mjs'

const suite = useSuite()

/** @type {import('playwright-core').BrowserContext | undefined} */
let context

/**
 * The service API as the test user, for setting the scene and reading the stand-in's state
 * (a session of its own, beside the page's).
 */
async function serviceApi(user = 'test') {
  const tokens = /** @type {{ accessToken: string }} */ (await suite.service.hook('POST', '/sessions', { user }))
  /** @param {string} method @param {string} path @param {unknown} [body] @returns {Promise<any>} */
  return (method, path, body) =>
    new Promise((resolve, reject) => {
      const req = httpsRequest(
        `${suite.service.addresses.apiBase}${path}`,
        { method, ca: suite.service.ca, headers: { authorization: `Bearer ${tokens.accessToken}`, 'content-type': 'application/json' } },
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
      req.end(body === undefined ? undefined : JSON.stringify(body))
    })
}

/** A stored file of the test user. @param {string} name @param {string} mimeType @param {string | null} [parentId] */
async function storeFile(name, mimeType, parentId = null, size = 4096) {
  const query = new URLSearchParams({ name, mimeType })
  if (parentId) query.set('parentId', parentId)
  return suite.service.hook('POST', `/users/test/files?${query}`, new Uint8Array(size), mimeType)
}

/** A solid 8 x 8 PNG picture. */
function tinyPng() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  /** @param {Buffer} bytes */
  const crc = (bytes) => {
    let c = 0xffffffff
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  /** @param {string} type @param {Buffer} data */
  const chunk = (type, data) => {
    const head = Buffer.alloc(8)
    head.writeUInt32BE(data.length, 0)
    head.write(type, 4, 'ascii')
    const tail = Buffer.alloc(4)
    tail.writeUInt32BE(crc(Buffer.concat([head.subarray(4), data])), 0)
    return Buffer.concat([head, data, tail])
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(8, 0)
  header.writeUInt32BE(8, 4)
  header.set([8, 2, 0, 0, 0], 8) // 8-bit RGB
  const rows = Buffer.concat(Array.from({ length: 8 }, () => Buffer.from([0, ...Array(8).fill([168, 85, 247]).flat()])))
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))])
}

/** @param {string} name @param {string | null} [parentId] */
const makeFolder = (name, parentId = null) => suite.service.hook('POST', '/users/test/folders', { name, parentId })

/** A fresh stand-in and a browser signed in as "test", with the clipboard allowed for the page. */
async function signedInContext() {
  context = await suite.newContext()
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: suite.pages.origin })
  await suite.service.attach(context, { edition: 'cn' })
  await suite.signIn(context)
  return context
}

/** @param {string} route */
async function openWorkspacePage(route) {
  const page = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
  await page.goto(`${suite.pages.origin}/index.html#${route}`)
  await page.locator('[data-page="workspace"]').waitFor()
  return page
}

/** @param {import('playwright-core').Page} page */
const clipboardText = (page) => page.evaluate(() => navigator.clipboard.readText())

/** Waits until the clipboard holds `text`. @param {import('playwright-core').Page} page @param {string} text */
async function clipboardBecomes(page, text) {
  const deadline = Date.now() + 10_000
  for (;;) {
    const now = await clipboardText(page)
    if (now === text) return
    if (Date.now() > deadline) assert.equal(now, text, 'clipboard')
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

/** @param {import('playwright-core').Page} page @param {string} title */
async function toastWith(page, title) {
  const toast = page.locator('.ts-toast', { has: page.locator('[data-toast-title]', { hasText: title }) }).last()
  await toast.waitFor()
  return toast
}

/** Rows of the files page, in order. @param {import('playwright-core').Page} page */
const fileRows = (page) => page.locator('[data-files-view] [data-node]').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-node')))

/** Waits until the files page shows exactly `names`. @param {import('playwright-core').Page} page @param {string[]} names */
async function fileRowsAre(page, names) {
  const deadline = Date.now() + 10_000
  for (;;) {
    const now = await fileRows(page).catch(() => [])
    if (JSON.stringify(now) === JSON.stringify(names)) return
    if (Date.now() > deadline) assert.deepEqual(now, names, 'rows of the files page')
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
}

/**
 * Drags the row `from` by its name and holds it over the row `over` with the real mouse.
 * @param {import('playwright-core').Page} page @param {string} from @param {string} over
 */
async function dragRowOver(page, from, over) {
  const start = await page.locator(`[data-node="${from}"] [data-open]`).boundingBox()
  const end = await page.locator(`[data-node="${over}"] [data-open]`).boundingBox()
  assert.ok(start && end)
  await page.mouse.move(start.x + 8, start.y + start.height / 2)
  await page.mouse.down()
  await page.mouse.move(start.x + 12, start.y + start.height / 2 + 4, { steps: 2 })
  await page.mouse.move(end.x + 20, end.y + end.height / 2, { steps: 8 })
}

/** Moves the stand-in logged after `since`. @param {number} since */
async function moveRequestsSince(since) {
  const log = await suite.service.hook('GET', `/requests?since=${since}&method=POST&pathPrefix=${encodeURIComponent('/v1/files/')}`)
  const batch = await suite.service.hook('GET', `/requests?since=${since}&method=POST&pathPrefix=${encodeURIComponent('/v1/files/move')}`)
  return [...log.entries.filter((/** @type {any} */ e) => e.path.endsWith('/move')), ...batch.entries]
}
const lastSeq = async () => /** @type {{ lastSeq: number }} */ (await suite.service.hook('GET', '/requests?since=999999999')).lastSeq

describe('share dialog', () => {
  test('shares a file with a code and an expiry; the stand-in holds it and the copied link opens its share page', async () => {
    await signedInContext()
    const api = await serviceApi()
    const plan = await storeFile('方案.pdf', 'application/pdf')
    const page = await openWorkspacePage('/files')
    await fileRowsAre(page, ['方案.pdf'])

    await page.locator('[data-node="方案.pdf"] [data-action="share"]').click()
    const dialog = page.locator('[data-dialog="share"]')
    await dialog.locator('[data-share-none]').waitFor()
    assert.match((await dialog.textContent()) ?? '', /有效分享链接/)
    await dialog.locator('[data-action="create-another"]').click()
    await dialog.locator('[data-share-form]').waitFor()
    assert.match(await dialog.locator('[data-code-field]').inputValue(), /^[0-9]{6}$/)
    await dialog.locator('[data-code-field]').fill('24a680135')
    assert.equal(await dialog.locator('[data-code-field]').inputValue(), '246801')
    await dialog.locator('[data-expires="scheduled"]').check()
    assert.equal(await dialog.locator('[data-action="confirm"]').isDisabled(), true)
    await dialog.locator('[data-expires-at]').fill('2030-06-01T10:30')
    await dialog.locator('[data-permission="preview"]').check()
    await suite.shoot(page, '35-share-dialog-form')
    await dialog.locator('[data-action="confirm"]').click()
    await toastWith(page, '分享已创建')
    await dialog.locator('[data-share-card]').waitFor()
    const card = dialog.locator('[data-share-card]')
    assert.equal(await card.locator('[data-share-password]').textContent(), '访问密码：246801')
    await suite.shoot(page, '36-share-dialog-list')

    // What the stand-in holds.
    const expected = await page.evaluate(() => new Date('2030-06-01T10:30').toISOString())
    const held = await api('GET', '/shares?status=ACTIVE')
    assert.equal(held.items.length, 1)
    const share = held.items[0]
    assert.deepEqual(
      { nodeId: share.nodeId, hasPassword: share.hasPassword, expiresAt: share.expiresAt, startsAt: share.startsAt, allowDownload: share.allowDownload },
      { nodeId: plan.id, hasPassword: true, expiresAt: expected, startsAt: null, allowDownload: false },
    )
    assert.deepEqual(await api('GET', `/shares/${share.id}/copy`), { password: '246801' })

    // The copied link opens the stand-in's share page, which takes the code.
    await card.locator('[data-copy="link"]').click()
    await card.locator('[data-copy="link"] [data-copied]').waitFor()
    const link = await clipboardText(page)
    assert.equal(link, `https://localhost:47443/shares/${encodeURIComponent(share.token)}`)
    await card.locator('[data-copy="combined"]').click()
    await clipboardBecomes(page, `分享链接：${link}\n访问密码：246801`)
    const visitor = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
    await visitor.goto(link)
    await visitor.locator('input[name="code"]').fill('246801')
    await visitor.locator('button[type="submit"]').click()
    await visitor.locator('h1', { hasText: '方案.pdf' }).waitFor()
    assert.match((await visitor.textContent('body')) ?? '', /仅可预览/)
    await visitor.close()

    // Closed, the row shows its live share.
    await dialog.locator('[data-action="confirm"]').click()
    await dialog.waitFor({ state: 'detached' })
    await page.locator('[data-node="方案.pdf"] [data-action="share"][data-share-active]').waitFor()
  })
})

describe('moving', () => {
  test('moves a file by the dialog into a folder it then opens, and rows by dragging them onto folders', async () => {
    await signedInContext()
    const api = await serviceApi()
    const archive = await makeFolder('归档')
    await makeFolder('2024', archive.id)
    const media = await makeFolder('素材')
    const a = await storeFile('a.txt', 'text/plain')
    const b = await storeFile('b.txt', 'text/plain')
    const page = await openWorkspacePage('/files')
    await page.locator('[data-action="sort-menu"]').click()
    await page.locator('[data-sort-menu] [data-sort-key="name"]').click()
    await fileRowsAre(page, ['归档', '素材', 'a.txt', 'b.txt'])

    // By the dialog: the folder list of the root, then into "归档" and its "2024".
    await page.locator('[data-node="a.txt"] [data-action="more"]').click()
    await page.locator('[data-node-menu] [data-menu-item="move"]').click()
    const dialog = page.locator('[data-dialog="move"]')
    await dialog.locator('[data-move-folder="归档"]').waitFor()
    assert.match((await dialog.textContent()) ?? '', /将「a\.txt」移动到所选目录/)
    assert.equal(await dialog.locator('[data-move-here]').textContent(), '已在此目录，无需移动')
    assert.equal(await dialog.locator('[data-action="confirm"]').isDisabled(), true)
    await dialog.locator('[data-move-folder="归档"]').click()
    await dialog.locator('[data-move-folder="2024"]').click()
    await dialog.locator('[data-move-crumb="2"]').waitFor()
    await dialog.locator('[data-move-empty]').waitFor()
    await suite.shoot(page, '37-move-dialog')
    await dialog.locator('[data-action="confirm"]').click()
    await dialog.waitFor({ state: 'detached' })
    await toastWith(page, '已移动')
    await page.locator('[data-crumb="2024"]').waitFor()
    assert.equal(await page.locator('[data-crumb="归档"]').count(), 1)
    await fileRowsAre(page, ['a.txt'])
    const inYear = await api('GET', `/files?parentId=${(await api('GET', `/files?parentId=${archive.id}`)).items[0].id}`)
    assert.deepEqual(
      inYear.items.map((/** @type {any} */ n) => n.id),
      [a.id],
    )

    // By dragging: a file onto a folder.
    await page.locator('[data-crumb="root"]').click()
    await fileRowsAre(page, ['归档', '素材', 'b.txt'])
    let since = await lastSeq()
    await dragRowOver(page, 'b.txt', '素材')
    await page.locator('[data-node="素材"][data-drop-target]').waitFor()
    await page.locator('[data-drag-ghost]', { hasText: 'b.txt' }).waitFor()
    await suite.shoot(page, '38-drag-over-folder')
    await page.mouse.up()
    await toastWith(page, '已移动')
    await fileRowsAre(page, ['归档', '素材'])
    assert.equal(await page.locator('[data-drag-ghost]').count(), 0)
    assert.equal((await api('GET', `/files?parentId=${media.id}`)).items[0].id, b.id)
    assert.equal((await moveRequestsSince(since)).length, 1)

    // A folder onto another, pressed on its name: the click after the drag is swallowed, so the
    // page stays at the root instead of opening the dragged folder.
    await dragRowOver(page, '素材', '归档')
    await page.locator('[data-node="归档"][data-drop-target]').waitFor()
    await page.mouse.up()
    await fileRowsAre(page, ['归档'])
    assert.equal(await page.locator('[data-crumb="素材"]').count(), 0)
    assert.equal(
      (await api('GET', `/files?parentId=${archive.id}`)).items.some((/** @type {any} */ n) => n.id === media.id),
      true,
    )

    // A folder onto itself: no target, nothing moves, and Escape leaves the next click alone.
    since = await lastSeq()
    await dragRowOver(page, '归档', '归档')
    assert.equal(await page.locator('[data-drop-target]').count(), 0)
    await page.keyboard.press('Escape')
    await page.mouse.up()
    assert.equal(await page.locator('[data-drag-ghost]').count(), 0)
    assert.equal(await page.locator('[data-crumb="归档"]').count(), 0)
    assert.deepEqual(await moveRequestsSince(since), [])
  })

  test('scrolls the list while a drag rests at its lower edge, then drops on a folder that came into view', async () => {
    await signedInContext()
    const api = await serviceApi()
    for (let i = 1; i <= 30; i++) await makeFolder(`F${String(i).padStart(2, '0')}`)
    const page = await openWorkspacePage('/files')
    await page.locator('[data-action="sort-menu"]').click()
    await page.locator('[data-sort-menu] [data-sort-key="name"]').click()
    await page.locator('[data-node="F30"]').waitFor({ state: 'attached' })
    const body = page.locator('[data-list-body]')
    const box = await body.boundingBox()
    assert.ok(box)
    assert.equal(await body.evaluate((element) => element.scrollTop), 0)

    const start = await page.locator('[data-node="F01"] [data-open]').boundingBox()
    assert.ok(start)
    await page.mouse.move(start.x + 8, start.y + start.height / 2)
    await page.mouse.down()
    await page.mouse.move(start.x + 12, box.y + box.height - 20, { steps: 6 })
    // The list scrolls to its end while the pointer rests in the lower band: a step per animation frame, so a
    // loaded machine (fewer frames) gets there later; wait for the end itself.
    const reachedEnd = await body.evaluate(
      (element) =>
        new Promise((resolve) => {
          const giveUp = setTimeout(() => resolve(false), 120_000)
          const atEnd = () => element.scrollTop + element.clientHeight >= element.scrollHeight - 1
          const check = () => (atEnd() ? (clearTimeout(giveUp), resolve(true)) : requestAnimationFrame(check))
          check()
        }),
    )
    assert.ok(reachedEnd, 'the list scrolled to its end')
    await page.mouse.move(start.x + 12, box.y + box.height - 80, { steps: 2 })
    const target = await page.locator('[data-drop-target]').getAttribute('data-node')
    assert.ok(target && target !== 'F01' && Number(target.slice(1)) > 20, `dropped on ${target}`)
    await page.mouse.up()
    await toastWith(page, '已移动')
    const inside = await api('GET', `/files?parentId=${(await api('GET', '/files?take=100')).items.find((/** @type {any} */ n) => n.name === target).id}`)
    assert.deepEqual(
      inside.items.map((/** @type {any} */ n) => n.name),
      ['F01'],
    )
  })

  test('refuses a folder dragged onto its own subfolder, alone or with a selection', async () => {
    await signedInContext()
    const parent = await makeFolder('父目录')
    const child = await makeFolder('子目录', parent.id)
    await storeFile('c.txt', 'text/plain')
    const page = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
    // The root listing also carries the subfolder (a listing that spans levels, as a stale or
    // mixed answer could): the page must still never offer a folder as a target inside itself.
    await page.route(/\/v1\/files\?/, async (route) => {
      const url = new URL(route.request().url())
      const response = await route.fetch({ url: suite.service.addresses.origin + url.pathname + url.search })
      const body = await response.json()
      if (!url.searchParams.has('parentId') && !url.searchParams.has('q')) {
        body.items.push({ ...child, name: '子目录' })
        body.total += 1
      }
      await route.fulfill({ response, json: body })
    })
    await page.goto(`${suite.pages.origin}/index.html#/files`)
    await page.locator('[data-page="workspace"]').waitFor()
    await page.locator('[data-node="子目录"]').waitFor()
    assert.equal(await page.locator('[data-node="子目录"]').getAttribute('data-node-id'), child.id)

    const since = await lastSeq()
    await dragRowOver(page, '父目录', '子目录')
    await page.locator('[data-drag-ghost]').waitFor()
    assert.equal(await page.locator('[data-drop-target]').count(), 0)
    await page.mouse.up()

    // A selection of the folder and a file, the file dragged: the folder would land inside itself.
    await page.locator('[data-action="batch"]').click()
    await page.locator('[data-node="父目录"] [data-select]').check()
    await page.locator('[data-node="c.txt"] [data-select]').check()
    await dragRowOver(page, 'c.txt', '子目录')
    await page.locator('[data-drag-ghost] [data-drag-count]', { hasText: '×2' }).waitFor()
    assert.equal(await page.locator('[data-drop-target]').count(), 0)
    await page.mouse.up()
    assert.deepEqual(await moveRequestsSince(since), [])
    const held = await suite.service.hook('GET', '/requests?pathPrefix=/v1/files&method=POST')
    assert.equal(held.entries.length, 0)
  })
})

describe('shares page', () => {
  test('lists shares by status, copies a link that opens the share page and a code, and revokes', async () => {
    await signedInContext()
    const api = await serviceApi()
    const report = await storeFile('季度报告.pdf', 'application/pdf')
    const folder = await makeFolder('项目资料')
    const expiresAt = new Date(Date.now() + 7 * 86_400_000).toISOString()
    const coded = await api('POST', '/shares', { nodeId: report.id, password: '135790', expiresAt, allowDownload: true })
    const open = await api('POST', '/shares', { nodeId: folder.id, password: null, expiresAt: null, allowDownload: false })
    const revoked = await api('POST', '/shares', { nodeId: report.id, password: null, expiresAt: null, allowDownload: true })
    await api('DELETE', `/shares/${revoked.id}`)

    const page = await openWorkspacePage('/my-shares')
    await page.locator('[data-share-rows]').waitFor()
    assert.equal(await page.locator('[data-filter="ACTIVE"]').getAttribute('aria-pressed'), 'true')
    const countOf = (/** @type {string} */ filter) => page.locator(`[data-filter="${filter}"] [data-filter-count]`).textContent()
    assert.deepEqual(await Promise.all(['ALL', 'ACTIVE', 'REVOKED', 'PENDING'].map(countOf)), ['3', '2', '1', '0'])
    assert.deepEqual(await page.locator('[data-share-row]').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-share-row'))), ['项目资料', '季度报告.pdf'])
    const row = page.locator(`[data-share-id="${coded.id}"]`)
    assert.equal(await row.locator('[data-share-code-badge]').textContent(), '密码保护')
    assert.match((await row.locator('[data-share-times]').textContent()) ?? '', /到期：/)
    await suite.shoot(page, '30-shares-active')

    // The link: the share page of the stand-in asks for the code and then shows the file.
    await row.locator('[data-action="copy-menu"]').click()
    await page.locator('[data-share-copy-menu] [data-copy="link"]').click()
    await toastWith(page, '已复制')
    const link = await clipboardText(page)
    assert.equal(link, `https://localhost:47443/shares/${encodeURIComponent(coded.token)}`)
    const visitor = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
    await visitor.goto(link)
    await visitor.locator('input[name="code"]').fill('135790')
    await visitor.locator('button[type="submit"]').click()
    await visitor.locator('h1', { hasText: '季度报告.pdf' }).waitFor()
    await visitor.close()

    // The code, fetched from the service inside the click.
    await row.locator('[data-action="copy-menu"]').click()
    await page.locator('[data-share-copy-menu] [data-copy="combined"]').click()
    await clipboardBecomes(page, `分享链接：${link}\n访问密码：135790`)
    const copies = await suite.service.hook('GET', `/requests?pathPrefix=${encodeURIComponent(`/v1/shares/${coded.id}/copy`)}`)
    assert.equal(copies.entries.length, 1)

    // A share without a code offers only the link.
    await page.locator(`[data-share-id="${open.id}"] [data-action="copy-menu"]`).click()
    assert.equal(await page.locator('[data-share-copy-menu] [data-copy="password"]').getAttribute('data-disabled'), '')
    await page.keyboard.press('Escape')

    // Revoke: the stand-in holds the share as revoked; the page moves it out of the active list.
    await page.locator(`[data-share-id="${open.id}"] [data-action="revoke"]`).click()
    const confirm = page.locator('[data-dialog="revoke"]')
    await confirm.waitFor()
    assert.match((await confirm.textContent()) ?? '', /确定撤销「项目资料」的分享？链接将立即失效，但历史记录会保留。/)
    await suite.shoot(page, '31-shares-revoke-confirm')
    await confirm.locator('[data-action="confirm"]').click()
    await toastWith(page, '分享已撤销')
    await confirm.waitFor({ state: 'detached' })
    await page.locator(`[data-share-id="${open.id}"]`).waitFor({ state: 'detached' })
    const held = await api('GET', '/shares?take=50')
    assert.equal(held.items.find((/** @type {any} */ s) => s.id === open.id).status, 'REVOKED')
    assert.equal(await countOf('REVOKED'), '2')

    // The revoked ones show no actions.
    await page.locator('[data-filter="REVOKED"]').click()
    await page.locator(`[data-share-id="${open.id}"]`).waitFor()
    assert.equal(await page.locator('[data-share-row] [data-action]').count(), 0)
    assert.equal(await page.locator(`[data-share-id="${open.id}"] [data-share-revoked]`).count(), 1)
    await suite.shoot(page, '32-shares-revoked')
  })
})

describe('shares page preview', () => {
  test('opens a shared picture in the preview dialog with downloading and without link copying', async () => {
    await signedInContext()
    const api = await serviceApi()
    const png = tinyPng()
    const cover = await suite.service.hook('POST', `/users/test/files?${new URLSearchParams({ name: '封面.png', mimeType: 'image/png' })}`, new Uint8Array(png), 'image/png')
    await api('POST', '/shares', { nodeId: cover.id, password: null, expiresAt: null, allowDownload: true })
    const folder = await makeFolder('不能预览的文件夹')
    await api('POST', '/shares', { nodeId: folder.id, password: null, expiresAt: null, allowDownload: true })

    const page = await openWorkspacePage('/my-shares')
    await page.locator('[data-share-rows]').waitFor()
    assert.equal(await page.locator('[data-share-row="不能预览的文件夹"] [data-share-preview]').count(), 0)
    await page.locator('[data-share-row="封面.png"] [data-share-preview]').click()
    const dialog = page.locator('[data-preview-dialog]')
    await dialog.waitFor()
    await page.waitForFunction(() => {
      const img = /** @type {HTMLImageElement | null} */ (document.querySelector('[data-viewer="image"] img'))
      return Boolean(img && img.complete && img.naturalWidth === 8)
    })
    assert.equal(
      await dialog
        .locator('[data-preview-name]')
        .textContent()
        .then((text) => text?.trim()),
      '封面.png',
    )
    assert.equal(await dialog.locator('[data-action="copy-link"]').count(), 0)
    const access = await suite.service.hook('GET', `/requests?pathPrefix=${encodeURIComponent(`/v1/files/${cover.id}/access-url`)}`)
    assert.equal(access.entries.length, 1)
    await suite.shoot(page, '39-shares-preview')

    // A download starts as on the files page: the save dialog first (cancelled here).
    await page.evaluate(() => void Object.assign(/** @type {any} */ (window).__TESSARO_FAKE__.answers, { 'plugin:dialog|save': null }))
    await dialog.locator('[data-action="download"]').first().click()
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('plugin:dialog|save').length === 1)
    const asked = await page.evaluate(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('plugin:dialog|save')[0].args)
    assert.equal(asked.defaultPath, '封面.png')
    await dialog.locator('[data-action="close"]').click()
    await dialog.waitFor({ state: 'detached' })
  })
})

describe('trash page', () => {
  test('restores and purges one, the selection and everything, and the stand-in follows', async () => {
    await signedInContext()
    const api = await serviceApi()
    const kept = await storeFile('恢复我.txt', 'text/plain')
    const single = await storeFile('单个删除.txt', 'text/plain', null, 8192)
    const chosen = await storeFile('选中删除.mp4', 'video/mp4', null, 1024 * 1024)
    const folder = await makeFolder('旧项目')
    await storeFile('里面.txt', 'text/plain', folder.id, 2048)
    for (const node of [single, chosen, folder]) await api('DELETE', `/files/${node.id}`)

    // Delete to the trash from the files page.
    const page = await openWorkspacePage('/files')
    await fileRowsAre(page, ['恢复我.txt'])
    await page.locator('[data-node="恢复我.txt"] [data-action="more"]').click()
    await page.locator('[data-node-menu] [data-menu-item="delete"]').click()
    await page.locator('[data-dialog="delete"] [data-action="confirm"]').click()
    await toastWith(page, '已移入回收站')
    await fileRowsAre(page, [])
    await page.locator('[data-nav="/trash"]').click()
    await page.locator('[data-trash-rows]').waitFor()
    const names = () => page.locator('[data-trash-row]').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-trash-row')))
    assert.deepEqual((await names()).sort(), ['单个删除.txt', '恢复我.txt', '旧项目', '选中删除.mp4'].sort())
    assert.equal(await page.locator('[data-trash-row="旧项目"] [role="cell"]').nth(2).textContent(), '—')
    await suite.shoot(page, '33-trash')

    // Restore: back among the live files.
    await page.locator('[data-trash-row="恢复我.txt"] [data-action="restore"]').click()
    await toastWith(page, '已还原')
    await page.locator('[data-trash-row="恢复我.txt"]').waitFor({ state: 'detached' })
    const live = await api('GET', '/files?take=100')
    assert.ok(live.items.some((/** @type {any} */ node) => node.id === kept.id))

    // One row by its own button.
    await page.locator('[data-trash-row="单个删除.txt"] [data-action="purge"]').click()
    const dialog = page.locator('[data-dialog="purge"]')
    await dialog.waitFor()
    assert.match((await dialog.textContent()) ?? '', /确定彻底删除「单个删除.txt」？此操作不可撤销，关联对象将在后台从 R2 删除。/)
    await dialog.locator('[data-action="confirm"]').click()
    let toast = await toastWith(page, '已彻底删除 1 项')
    assert.equal(
      await toast
        .locator('[data-toast-description]')
        .textContent()
        .then((text) => text?.trim()),
      '已释放 8.0 KB',
    )
    await page.locator('[data-trash-row="单个删除.txt"]').waitFor({ state: 'detached' })

    // The selection.
    await page.locator('[data-trash-row="选中删除.mp4"] [data-select]').check()
    assert.equal(
      await page
        .locator('[data-action="purge-selected"]')
        .textContent()
        .then((text) => text?.trim()),
      '彻底删除所选（1）',
    )
    await page.locator('[data-action="purge-selected"]').click()
    await dialog.waitFor()
    assert.match((await dialog.textContent()) ?? '', /确定彻底删除所选的 1 项及其子目录内容？此操作不可撤销。/)
    await dialog.locator('[data-action="confirm"]').click()
    toast = await toastWith(page, '已彻底删除 1 项')
    await page.locator('[data-trash-row="选中删除.mp4"]').waitFor({ state: 'detached' })

    // Everything: the folder with the file inside it.
    await page.locator('[data-action="empty-trash"]').click()
    await dialog.waitFor()
    await dialog.locator('[data-action="confirm"]').click()
    toast = await toastWith(page, '已彻底删除 2 项')
    assert.equal(
      await toast
        .locator('[data-toast-description]')
        .textContent()
        .then((text) => text?.trim()),
      '已释放 2.0 KB',
    )
    await page.locator('[data-trash-empty]').waitFor()
    assert.equal(await page.locator('[data-trash-empty]').textContent(), '回收站是空的。')
    assert.equal(await page.locator('[data-action="empty-trash"]').isDisabled(), true)
    assert.equal(await page.locator('[data-action="purge-selected"]').isDisabled(), true)
    const trash = await api('GET', '/files/trash?take=100')
    assert.deepEqual(trash, { items: [], total: 0 })
    const usage = await api('GET', '/files/usage')
    assert.equal(usage.usedBytes, '4096')
    await suite.shoot(page, '34-trash-empty')
  })
})
