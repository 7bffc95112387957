// Sharing, the trash and moving, in Debian's Chromium against the stand-in: the shares page
// copies links and codes that open the stand-in's share page and revokes shares; the trash page
// restores and purges; every step is checked against the stand-in's own state.
import { after, afterEach, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { request as httpsRequest } from 'node:https'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'
import { assertBuilt, startPageServer } from './server.mjs'
import { launchBrowser, openContext } from './browser.mjs'
import { startServicePeer } from './service.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const DIST = join(here, '..', 'dist')
const ARTIFACTS = join(here, '..', '..', 'tests', 'artifacts', 'frontend')

/** @type {import('playwright-core').Browser} */
let browser
/** @type {Awaited<ReturnType<typeof startPageServer>>} */
let pages
/** @type {Awaited<ReturnType<typeof startServicePeer>>} */
let service
/** @type {import('playwright-core').BrowserContext | undefined} */
let context

before(async () => {
  await assertBuilt(DIST)
  await mkdir(ARTIFACTS, { recursive: true })
  service = await startServicePeer()
  pages = await startPageServer(DIST, { serviceOrigins: [service.origin] })
  browser = await launchBrowser()
})

after(async () => {
  await browser?.close()
  await service?.close()
  await pages?.close()
})

afterEach(async () => {
  if (!context) return
  for (const page of context.pages()) {
    if (!page.url().startsWith(pages.origin)) continue
    const violations = await page.evaluate(() => /** @type {any} */ (window).__policyViolations ?? [])
    assert.deepEqual(violations, [], 'no policy violations')
  }
  await context.close()
  context = undefined
})

/** @param {import('playwright-core').Page} page @param {string} name */
async function shoot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) })
}

/**
 * The service API as the test user, for setting the scene and reading the stand-in's state
 * (a session of its own, beside the page's).
 */
async function serviceApi(user = 'test') {
  const tokens = /** @type {{ accessToken: string }} */ (await service.hook('POST', '/sessions', { user }))
  /** @param {string} method @param {string} path @param {unknown} [body] @returns {Promise<any>} */
  return (method, path, body) =>
    new Promise((resolve, reject) => {
      const req = httpsRequest(
        `${service.addresses.apiBase}${path}`,
        { method, ca: service.ca, headers: { authorization: `Bearer ${tokens.accessToken}`, 'content-type': 'application/json' } },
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
  return service.hook('POST', `/users/test/files?${query}`, new Uint8Array(size), mimeType)
}

/** @param {string} name @param {string | null} [parentId] */
const makeFolder = (name, parentId = null) => service.hook('POST', '/users/test/folders', { name, parentId })

/** A fresh stand-in and a browser signed in as "test", with the clipboard allowed for the page. */
async function signedInContext() {
  context = await openContext(browser)
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: pages.origin })
  await service.attach(context, { edition: 'cn' })
  const tokens = await service.hook('POST', '/sessions', { user: 'test' })
  await context.addInitScript((set) => {
    if (!localStorage.getItem('ts.access')) {
      localStorage.setItem('ts.access', set.accessToken)
      localStorage.setItem('ts.refresh', set.refreshToken)
    }
  }, tokens)
  return context
}

/** @param {string} route */
async function openWorkspacePage(route) {
  const page = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
  await page.goto(`${pages.origin}/index.html#${route}`)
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
    const countOf = (filter) => page.locator(`[data-filter="${filter}"] [data-filter-count]`).textContent()
    assert.deepEqual(await Promise.all(['ALL', 'ACTIVE', 'REVOKED', 'PENDING'].map(countOf)), ['3', '2', '1', '0'])
    assert.deepEqual(await page.locator('[data-share-row]').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-share-row'))), ['项目资料', '季度报告.pdf'])
    const row = page.locator(`[data-share-id="${coded.id}"]`)
    assert.equal(await row.locator('[data-share-code-badge]').textContent(), '密码保护')
    assert.match(await row.locator('[data-share-times]').textContent() ?? '', /到期：/)
    await shoot(page, '30-shares-active')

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
    const copies = await service.hook('GET', `/requests?pathPrefix=${encodeURIComponent(`/v1/shares/${coded.id}/copy`)}`)
    assert.equal(copies.entries.length, 1)

    // A share without a code offers only the link.
    await page.locator(`[data-share-id="${open.id}"] [data-action="copy-menu"]`).click()
    assert.equal(await page.locator('[data-share-copy-menu] [data-copy="password"]').getAttribute('data-disabled'), '')
    await page.keyboard.press('Escape')

    // Revoke: the stand-in holds the share as revoked; the page moves it out of the active list.
    await page.locator(`[data-share-id="${open.id}"] [data-action="revoke"]`).click()
    const confirm = page.locator('[data-dialog="revoke"]')
    await confirm.waitFor()
    assert.match(await confirm.textContent() ?? '', /确定撤销「项目资料」的分享？链接将立即失效，但历史记录会保留。/)
    await shoot(page, '31-shares-revoke-confirm')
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
    await shoot(page, '32-shares-revoked')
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
    for (const node of [kept, single, chosen, folder]) await api('DELETE', `/files/${node.id}`)

    const page = await openWorkspacePage('/trash')
    await page.locator('[data-trash-rows]').waitFor()
    const names = () => page.locator('[data-trash-row]').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-trash-row')))
    assert.deepEqual((await names()).sort(), ['单个删除.txt', '恢复我.txt', '旧项目', '选中删除.mp4'].sort())
    assert.equal(await page.locator('[data-trash-row="旧项目"] [role="cell"]').nth(2).textContent(), '—')
    await shoot(page, '33-trash')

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
    assert.match(await dialog.textContent() ?? '', /确定彻底删除「单个删除.txt」？此操作不可撤销，关联对象将在后台从 R2 删除。/)
    await dialog.locator('[data-action="confirm"]').click()
    let toast = await toastWith(page, '已彻底删除 1 项')
    assert.equal(await toast.locator('[data-toast-description]').textContent().then((text) => text?.trim()), '已释放 8.0 KB')
    await page.locator('[data-trash-row="单个删除.txt"]').waitFor({ state: 'detached' })

    // The selection.
    await page.locator('[data-trash-row="选中删除.mp4"] [data-select]').check()
    assert.equal(await page.locator('[data-action="purge-selected"]').textContent().then((text) => text?.trim()), '彻底删除所选（1）')
    await page.locator('[data-action="purge-selected"]').click()
    await dialog.waitFor()
    assert.match(await dialog.textContent() ?? '', /确定彻底删除所选的 1 项及其子目录内容？此操作不可撤销。/)
    await dialog.locator('[data-action="confirm"]').click()
    toast = await toastWith(page, '已彻底删除 1 项')
    await page.locator('[data-trash-row="选中删除.mp4"]').waitFor({ state: 'detached' })

    // Everything: the folder with the file inside it.
    await page.locator('[data-action="empty-trash"]').click()
    await dialog.waitFor()
    await dialog.locator('[data-action="confirm"]').click()
    toast = await toastWith(page, '已彻底删除 2 项')
    assert.equal(await toast.locator('[data-toast-description]').textContent().then((text) => text?.trim()), '已释放 2.0 KB')
    await page.locator('[data-trash-empty]').waitFor()
    assert.equal(await page.locator('[data-trash-empty]').textContent(), '回收站是空的。')
    assert.equal(await page.locator('[data-action="empty-trash"]').isDisabled(), true)
    assert.equal(await page.locator('[data-action="purge-selected"]').isDisabled(), true)
    const trash = await api('GET', '/files/trash?take=100')
    assert.deepEqual(trash, { items: [], total: 0 })
    const usage = await api('GET', '/files/usage')
    assert.equal(usage.usedBytes, '4096')
    await shoot(page, '34-trash-empty')
  })
})
