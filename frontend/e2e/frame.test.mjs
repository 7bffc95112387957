// The built page in Debian's Chromium under the program's security policy, with a fake
// bridge in place of the desktop program and the stand-in service behind the edition's API.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { DIST, useSuite } from './suite.mjs'

// Served to the tests only: proves the page's policy really refuses eval, so a page that
// renders its texts under it needs no run-time code generation.
const EVAL_PROBE = `try { (0, eval)('1 + 1'); window.__evalAllowed = true } catch (e) { window.__evalAllowed = false }`

const suite = useSuite({ extraScripts: { '/__e2e__/eval-probe.js': EVAL_PROBE } })

/** @param {import('playwright-core').Page} page */
function fakeBridge(page) {
  return {
    /** @param {string} command */
    calls: (command) => page.evaluate((c) => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf(c).map((/** @type {any} */ call) => call.args), command),
    opened: () => page.evaluate(() => /** @type {string[]} */ ([.../** @type {any} */ (window).__TESSARO_FAKE__.opened])),
  }
}

/** @param {{ edition?: string | null, failWith?: number }} [health] */
const openHome = (health = { edition: 'cn' }) => suite.openPage('/', { health })

describe('web application frame', () => {
  test('shows the boot screen, then the home page in Chinese', async () => {
    const context = await suite.newContext()
    await suite.service.attach(context, { edition: 'cn' })
    let releaseEntry = () => {}
    const entryHeld = new Promise((resolve) => (releaseEntry = () => resolve(undefined)))
    await context.route(/\/assets\/index-[^/]+\.js$/, async (route) => {
      await entryHeld
      await route.fallback()
    })
    const page = await context.newPage()
    // The entry module is deferred and held back, so the document never reaches DOMContentLoaded yet.
    await page.goto(suite.pages.origin + '/', { waitUntil: 'commit' })

    const boot = page.locator('#boot')
    await boot.waitFor()
    assert.equal(await boot.getAttribute('role'), 'status')
    assert.equal(await boot.getAttribute('aria-label'), '正在启动')
    assert.equal(await page.locator('#boot .boot-name').textContent(), 'Quillmere.Tessaro')
    assert.equal(await page.locator('#boot .boot-dots span').count(), 3)
    await page.waitForFunction(() => /** @type {HTMLImageElement} */ (document.querySelector('#boot img')).naturalWidth > 0)
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(13, 9, 25)')
    await suite.shoot(page, '01-boot-screen')

    releaseEntry()
    await page.locator('[data-page="home"]').waitFor()
    assert.equal(await page.locator('#boot').count(), 0)
    assert.equal(await page.title(), 'Tessaro · 通用版')
    assert.equal(await page.locator('[data-edition-badge]').textContent(), '通用版')
    assert.deepEqual(await page.locator('[data-legal-links] a').allTextContents(), ['用户协议', '隐私协议', '消费协议'])
    assert.equal(await page.locator('[data-locale="zh-CN"]').getAttribute('aria-pressed'), 'true')
    const bridge = fakeBridge(page)
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('plugin:window|set_title').length > 0)
    assert.deepEqual(await bridge.calls('plugin:window|set_title'), [{ value: 'Tessaro · 通用版' }])
    assert.deepEqual(await bridge.calls('register_desktop_scheme'), [{ scheme: 'quillmere-tessaro-universal' }])
    // Native decorations: the strip stays, the page's own window buttons do not show.
    assert.equal(
      await page
        .locator('[data-titlebar]')
        .boundingBox()
        .then((box) => box?.height),
      40,
    )
    assert.equal(await page.locator('[data-window-controls]').count(), 0)
    await suite.shoot(page, '02-home-chinese')
  })

  test('switching to English changes the title and persists across a reload', async () => {
    const page = await openHome()
    await page.locator('[data-locale="en"]').click()
    await page.waitForFunction(() => document.title === 'Tessaro · Universal')
    assert.equal(await page.locator('[data-edition-badge]').textContent(), 'Universal')
    assert.deepEqual(await fakeBridge(page).calls('plugin:window|set_title'), [{ value: 'Tessaro · 通用版' }, { value: 'Tessaro · Universal' }])
    assert.equal(await page.evaluate(() => localStorage.getItem('ts.locale')), 'en')
    assert.match(await page.evaluate(() => document.cookie), /(^|; )ts_locale=en(;|$)/)

    await page.reload()
    await page.locator('[data-page="home"]').waitFor()
    assert.equal(await page.title(), 'Tessaro · Universal')
    assert.deepEqual(await page.locator('[data-legal-links] a').allTextContents(), ['Terms of Service', 'Privacy Policy', 'Consumer Agreement'])
    assert.equal(await page.locator('[data-locale="en"]').getAttribute('aria-pressed'), 'true')
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('plugin:window|set_title').length > 0)
    assert.deepEqual(await fakeBridge(page).calls('plugin:window|set_title'), [{ value: 'Tessaro · Universal' }])
    await suite.shoot(page, '03-home-english-after-reload')
  })

  test('a _blank https link reaches the system browser and a file: link does not', async () => {
    const page = await openHome()
    const popups = /** @type {string[]} */ ([])
    page.context().on('page', (p) => popups.push(p.url()))
    const bridge = fakeBridge(page)

    await page.locator('[data-legal-links] a', { hasText: '用户协议' }).click()
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.opened.length > 0)
    assert.deepEqual(await bridge.opened(), ['https://localhost:47443/terms'])

    await page.evaluate(() => {
      const link = document.createElement('a')
      link.href = 'file:///etc/hostname'
      link.target = '_blank'
      link.textContent = 'local file'
      link.id = 'file-link'
      link.style.cssText = 'position:fixed;left:20px;top:60px;color:#fff'
      document.body.appendChild(link)
    })
    await page.locator('#file-link').click()
    await page.waitForTimeout(300)
    assert.deepEqual(await bridge.opened(), ['https://localhost:47443/terms'])
    assert.deepEqual(await bridge.calls('plugin:shell|open'), [{ path: 'https://localhost:47443/terms' }])
    assert.equal(page.url(), suite.pages.origin + '/index.html#/')
    assert.ok(!popups.some((url) => url.startsWith('https://')), `no https page opened in the browser: ${popups}`)
    await suite.shoot(page, '04-links')
  })

  test('an edition mismatch reported by /health shows its toast', async () => {
    const page = await openHome({ edition: 'global' })
    const toast = page.locator('.ts-toast[data-status="error"]')
    await toast.waitFor()
    assert.equal(await toast.locator('[data-toast-title]').textContent(), '版本配置不一致')
    assert.equal((await toast.locator('[data-toast-description]').textContent())?.trim(), '当前客户端为「通用版」，但所连 API 报告为「海外版」，请检查部署配置。')
    assert.equal(await page.locator('.ts-toast').count(), 1)
    await page.waitForTimeout(400) // let the enter animation finish for the picture
    await suite.shoot(page, '05-edition-mismatch-toast')
  })

  test('a matching edition, a health answer without one, or a failed check shows no toast', async () => {
    for (const health of [{ edition: 'cn' }, { edition: null }, { failWith: 503 }]) {
      const page = await openHome(health)
      await suite.service.waitForHealth(page)
      await page.waitForTimeout(300)
      assert.equal(await page.locator('.ts-toast').count(), 0, JSON.stringify(health))
      await page.context().close()
    }
  })

  test('the built scripts generate no code at run time', async () => {
    const { readdir, readFile } = await import('node:fs/promises')
    const assets = join(DIST, 'assets')
    // NOTE: the PDF worker keeps pdf.js's eval fallback in its code; it runs with isEvalSupported off and
    // the policy refuses eval anyway (next test).
    for (const name of (await readdir(assets)).filter((n) => /\.m?js$/.test(n) && !n.startsWith('pdf.worker'))) {
      const source = await readFile(join(assets, name), 'utf8')
      assert.doesNotMatch(source, /new Function\s*\(|\beval\s*\(/, name)
    }
    const html = await readFile(join(DIST, 'index.html'), 'utf8')
    assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/, 'no inline script in index.html')
  })

  test('the page runs under a policy that refuses eval', async () => {
    const page = await openHome()
    await page.addScriptTag({ url: '/__e2e__/eval-probe.js' })
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).__evalAllowed), false)
    // The refusal itself is the one violation this page may have.
    await page.evaluate(() => /** @type {any} */ (window).__policyViolations.splice(0))
    assert.equal(await page.locator('[data-edition-badge]').textContent(), '通用版')
  })

  test('outside the desktop program the home page still starts, with no bridge', async () => {
    const page = await suite.openPage('/', { desktop: false })
    assert.equal(await page.title(), 'Tessaro · 通用版')
    assert.equal(await page.evaluate(() => 'window.__TESSARO__' in window || '__TESSARO__' in window), false)
  })
})
