// The signed-in workspace and the home page in Debian's Chromium, against the stand-in:
// quota from the service's usage, navigation, settings that persist, and a folder of 120
// items paged through.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { useSuite } from './suite.mjs'

const TiB = 1024 ** 4

const suite = useSuite()

/** @type {import('playwright-core').BrowserContext | undefined} */
let context

/**
 * A fresh stand-in and a browser whose token store holds a session of the user "test", as a
 * sign-in would have left it (set once: the page's own renewals replace it afterwards).
 */
async function signedInContext() {
  context = await suite.newContext()
  await suite.service.attach(context, { edition: 'cn' })
  await suite.signIn(context)
  return context
}

/** @param {import('playwright-core').Page} page @param {string} route */
async function openWorkspace(page, route = '/files') {
  await page.goto(`${suite.pages.origin}/index.html#${route}`)
  await page.locator('[data-page="workspace"]').waitFor()
}

const KINDS = [
  ['素材', 'mp4', 'video/mp4'],
  ['剧照', 'jpg', 'image/jpeg'],
  ['配乐', 'flac', 'audio/flac'],
  ['脚本', 'txt', 'text/plain'],
  ['工程', 'zip', 'application/zip'],
]

/** The top folder of "test": ten folders (one system-protected) and 110 files of 4 KiB. */
async function fillTopFolder() {
  for (let i = 1; i <= 9; i++) await suite.service.hook('POST', '/users/test/folders', { name: `0${i}0 文件夹` })
  await suite.service.hook('POST', '/users/test/folders', { name: '000 系统资料', protectedRole: 'system' })
  for (let i = 1; i <= 110; i++) {
    const [word, extension, mime] = KINDS[i % KINDS.length]
    const name = `${String(i).padStart(3, '0')} ${word}.${extension}`
    const query = new URLSearchParams({ name, mimeType: mime })
    await suite.service.hook('POST', `/users/test/files?${query}`, new Uint8Array(4096), mime)
  }
}

/** @param {import('playwright-core').Page} page */
const rowNames = (page) => page.locator('[data-files-list] [data-node]').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-node')))

describe('workspace', () => {
  test('shows the quota from the service and pages through a folder of 120 items', async () => {
    await signedInContext()
    await suite.service.hook('PATCH', '/users/test', { quotaBytes: 5000 * TiB })
    await fillTopFolder()
    // The files page keeps its sort choice; by name, folders first, the pages below are known.
    await /** @type {import('playwright-core').BrowserContext} */ (context).addInitScript(() => {
      if (!localStorage.getItem('ts-files-sort')) localStorage.setItem('ts-files-sort', JSON.stringify({ key: 'name', order: 'asc' }))
    })
    const page = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
    await openWorkspace(page)

    assert.equal(await page.locator('[data-nickname]').textContent(), '测试用户')
    await page.locator('[data-quota-text]').filter({ hasText: '5000 TB' }).waitFor()
    // 110 files of 4 KiB against 5000 TiB, as "/files/usage" reports them.
    assert.equal(await page.locator('[data-quota-text]').textContent(), '440 KB / 5000 TB')
    const usage = await suite.service.hook('GET', '/requests?pathPrefix=/v1/files/usage')
    assert.ok(usage.entries.some((/** @type {any} */ entry) => entry.status === 200 && entry.userId))
    assert.equal(await page.locator('[data-app-version]').textContent(), 'v0.4.0')

    await page.locator('[data-files-list]').waitFor()
    const pagination = page.locator('[data-pagination] [data-layout="wide"]')
    assert.equal(await pagination.locator('[data-pagination-total]').textContent(), '共 120 项')
    assert.deepEqual(await pagination.locator('[data-page-button]').allTextContents(), ['1', '2', '3'])
    const first = await rowNames(page)
    assert.equal(first.length, 50)
    assert.equal(first[0], '000 系统资料')
    assert.equal(await page.locator('[data-node="000 系统资料"] [data-protected-badge]').getAttribute('aria-label'), '系统保护目录：不可改名、移动或删除，可分享')
    assert.equal(await page.locator('[data-node="001 剧照.jpg"] [data-file-icon]').getAttribute('data-file-icon'), 'image')
    assert.equal(await pagination.locator('[data-action="previous"]').isDisabled(), true)
    await suite.shoot(page, '10-workspace-files-page-1')

    await pagination.locator('[data-page-button="2"]').click()
    await page.locator('[data-node="041 剧照.jpg"]').waitFor()
    assert.equal(await pagination.locator('[aria-current="page"]').textContent(), '2')
    assert.deepEqual((await rowNames(page)).slice(0, 2), ['041 剧照.jpg', '042 配乐.flac'])

    await pagination.locator('[data-action="next"]').click()
    await page.locator('[data-node="091 剧照.jpg"]').waitFor()
    const third = await rowNames(page)
    assert.equal(third.length, 20)
    assert.equal(third.at(-1), '110 素材.mp4')
    assert.equal(await pagination.locator('[data-action="next"]').isDisabled(), true)
    const listed = await suite.service.hook('GET', '/requests?pathPrefix=/v1/files&method=GET')
    const skips = listed.entries.filter((/** @type {any} */ e) => e.path === '/v1/files').map((/** @type {any} */ e) => `${e.query.skip}/${e.query.take}`)
    // The page may read the page it shows again (the thumbnail backfill reloads silently once it ran
    // dry): the pages come in order, each 50 rows.
    assert.deepEqual([...new Set(skips)], ['0/50', '50/50', '100/50'])
    await suite.shoot(page, '11-workspace-files-page-3')
  })

  test('moves between files, shares and trash', async () => {
    await signedInContext()
    const page = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
    await openWorkspace(page)
    for (const [route, name, text] of [
      ['/my-shares', 'shares', '我的分享'],
      ['/trash', 'trash', '回收站'],
      ['/files', 'files', '我的文件'],
    ]) {
      await page.locator(`[data-nav="${route}"]`).click()
      await page.locator(`[data-page="${name}"]`).waitFor()
      assert.equal(new URL(page.url()).hash, `#${route}`)
      assert.equal(await page.locator(`[data-nav="${route}"]`).getAttribute('aria-current'), 'page')
      assert.equal((await page.locator(`[data-nav="${route}"]`).textContent())?.trim(), text)
    }
    await page.locator('[data-brand-link]').click()
    await page.locator('[data-page="home"]').waitFor()
  })

  test('changes the language and the close behaviour in the settings, kept across a reload', async () => {
    await signedInContext()
    const page = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
    await openWorkspace(page)
    await page.locator('[data-action="open-settings"]').click()
    const dialog = page.locator('[data-settings-dialog]')
    await dialog.waitFor()
    assert.equal(await dialog.locator('[data-settings-heading]').textContent(), '通用设置')
    // Nothing stored yet: the tray is selected.
    await dialog.locator('[data-close-option="tray"][data-state="checked"]').waitFor()
    await suite.shoot(page, '12-settings-general')

    await dialog.locator('[data-locale="en"]').click()
    await dialog.locator('[data-settings-heading]', { hasText: 'General settings' }).waitFor()
    await dialog.locator('[data-close-option="exit"]').click()
    await dialog.locator('[data-close-option="exit"][data-state="checked"]').waitFor()
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('set_close_preference').length === 1)
    const stored = await page.evaluate(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('set_close_preference').map((/** @type {any} */ c) => c.args))
    assert.deepEqual(stored, [{ action: 'exit' }])

    await dialog.locator('[data-settings-tab="account"]').click()
    assert.equal(await dialog.locator('[data-settings-heading]').textContent(), 'Account settings')
    assert.equal(await dialog.locator('[data-settings-nickname]').textContent(), '测试用户')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })

    await page.reload()
    await page.locator('[data-page="workspace"]').waitFor()
    assert.equal((await page.locator('[data-nav="/files"]').textContent())?.trim(), 'My files')
    assert.equal(await page.title(), 'Tessaro · Universal')
    await page.locator('[data-action="open-settings"]').click()
    await dialog.waitFor()
    assert.equal(await dialog.locator('[data-settings-heading]').textContent(), 'General settings')
    await dialog.locator('[data-close-option="exit"][data-state="checked"]').waitFor()
    assert.equal(await dialog.locator('[data-locale="en"]').getAttribute('aria-pressed'), 'true')
    await suite.shoot(page, '13-settings-english-after-reload')
  })

  test('signing out from the settings returns to the home page', async () => {
    await signedInContext()
    const page = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
    await openWorkspace(page)
    await page.locator('[data-action="open-settings"]').click()
    await page.locator('[data-settings-tab="account"]').click()
    await page.locator('[data-action="logout"]').click()
    await page.locator('[data-page="home"]').waitFor()
    assert.equal(await page.evaluate(() => localStorage.getItem('ts.access')), null)
    const logout = await suite.service.hook('GET', '/requests?pathPrefix=/v1/auth/logout')
    assert.equal(logout.entries.length, 1)
  })
})

describe('home page', () => {
  test('plays the background video from the media address and enters the workspace', async () => {
    await signedInContext()
    const page = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
    await page.goto(`${suite.pages.origin}/index.html`)
    await page.locator('[data-page="home"]').waitFor()
    const video = page.locator('[data-video-backdrop] video')
    assert.match((await video.getAttribute('src')) ?? '', /\/__media__\/asset\/assets\/hero-[\w-]+\.mp4$/)
    await page.locator('[data-video-backdrop] video[data-playing="true"]').waitFor({ timeout: 10_000 })
    const size = await video.evaluate((element) => {
      const v = /** @type {HTMLVideoElement} */ (element)
      return { width: v.videoWidth, height: v.videoHeight, duration: Math.round(v.duration), muted: v.muted, loop: v.loop }
    })
    assert.deepEqual(size, { width: 1280, height: 720, duration: 9, muted: true, loop: true })
    const poster = await page.locator('[data-poster]').evaluate((img) => [/** @type {HTMLImageElement} */ (img).naturalWidth, /** @type {HTMLImageElement} */ (img).naturalHeight])
    assert.deepEqual(poster, [960, 540])
    // Let the video fade in before the picture is taken.
    await page.waitForTimeout(1200)
    await suite.shoot(page, '14-home-video')

    await page.locator('[data-action="enter"]').click()
    await page.locator('[data-page="files"]').waitFor()
    assert.equal(new URL(page.url()).hash, '#/files')
  })
})
