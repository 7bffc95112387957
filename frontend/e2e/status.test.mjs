// The window close flow, the update views and the connection bar of the built page, with the
// fake bridge in place of the desktop program and the real stand-in behind the edition's API.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { useSuite } from './suite.mjs'

const CLOSE = 'window://close-requested'

const suite = useSuite()

/** Requests the stand-in logged after `since` under a path. @param {number} since @param {string} pathPrefix */
async function requestsSince(since, pathPrefix) {
  const log = /** @type {{ entries: any[] }} */ (await suite.service.hook('GET', `/requests?since=${since}&pathPrefix=${encodeURIComponent(pathPrefix)}`))
  return log.entries
}

const CLOSE_COMMANDS = ['close_preference', 'set_close_preference', 'hide_to_tray', 'exit_application', 'plugin:notification|notify']

/** The close flow's commands the page called, in order. @param {import('playwright-core').Page} page */
const closeCommands = (page) =>
  page.evaluate(
    (names) => /** @type {any} */ (window).__TESSARO_FAKE__.calls.map((/** @type {any} */ call) => call.command).filter((/** @type {string} */ c) => names.includes(c)),
    CLOSE_COMMANDS,
  )

/** @param {import('playwright-core').Page} page @param {string} command */
const argsOf = (page, command) => page.evaluate((c) => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf(c).map((/** @type {any} */ call) => call.args), command)

/** Asks the page to close, as the program does when the user closes the window. @param {import('playwright-core').Page} page */
async function requestClose(page) {
  await page.waitForFunction((event) => /** @type {any} */ (window).__TESSARO_FAKE__.listenerCount(event) > 0, CLOSE)
  await page.evaluate((event) => /** @type {any} */ (window).__TESSARO_FAKE__.emit(event, null), CLOSE)
}

/**
 * Stores a token set for the stand-in's test account and reloads into the workspace.
 * `freshProbes` forgets the earlier probe round, so that the reloaded page probes at once.
 * @param {import('playwright-core').Page} page
 */
async function signIn(page, { freshProbes = false } = {}) {
  const tokens = /** @type {{ accessToken: string, refreshToken: string }} */ (await suite.service.hook('POST', '/sessions', { user: 'test' }))
  await page.evaluate(
    ({ accessToken, refreshToken, freshProbes }) => {
      localStorage.setItem('ts.access', accessToken)
      localStorage.setItem('ts.refresh', refreshToken)
      if (freshProbes) localStorage.removeItem('ts-connectivity-gate')
    },
    { ...tokens, freshProbes },
  )
  // The address is changed without telling the running application: a hash change it saw would send it, still
  // signed out, to the files page's sign-in prompt and back to "/", and the reload would then start on the home
  // page whenever that came first (as it does on a loaded machine).
  await page.evaluate(() => history.replaceState(null, '', '#/files'))
  await page.reload()
  await page.locator('[data-page="files"]').waitFor()
}

/** @param {string} [route] @param {import('./fake-bridge.mjs').FakeBridgeConfig} [bridge] */
const openPage = (route = '/', bridge = {}) => suite.openPage(route, { bridge })

describe('window close flow', () => {
  test('signed out, closing the window quits at once', async () => {
    const page = await openPage()
    await requestClose(page)
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.exited)
    assert.deepEqual(await closeCommands(page), ['exit_application'])
    assert.equal(await page.locator('[data-close-choice]').count(), 0)
  })

  test('signed in, the first close asks; "tray" remembered hides without asking from then on', async () => {
    const page = await openPage()
    await signIn(page)
    await requestClose(page)
    const dialog = page.locator('[data-close-choice]')
    await dialog.waitFor()
    assert.match(await dialog.innerText(), /关闭云盘时，您希望如何处理？/)
    assert.equal(await dialog.locator('[data-remember]').isChecked(), true)
    await suite.shoot(page, 'close-01-choice-dialog')

    // A click outside does not decide anything.
    await page.mouse.click(10, 700)
    assert.equal(await dialog.count(), 1)

    await dialog.locator('[data-action="tray"]').click()
    await dialog.waitFor({ state: 'detached' })
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('hide_to_tray').length === 1)
    assert.deepEqual(await closeCommands(page), ['close_preference', 'set_close_preference', 'hide_to_tray'])
    assert.deepEqual(await argsOf(page, 'set_close_preference'), [{ action: 'tray' }])

    // After a restart of the page (the choice is kept by the program), closing hides at once.
    await page.reload()
    await page.locator('[data-page="files"]').waitFor()
    await requestClose(page)
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('hide_to_tray').length === 1)
    assert.deepEqual(await closeCommands(page), ['close_preference', 'hide_to_tray'])
    assert.equal(await page.locator('[data-close-choice]').count(), 0)
  })
})

/** The texts of an element's innermost parts, one blank between them. @param {import('playwright-core').Locator} locator */
const words = (locator) =>
  locator.evaluate((root) =>
    [root, ...root.querySelectorAll('*')]
      .filter((el) => el.children.length === 0)
      .map((el) => el.textContent?.trim())
      .filter(Boolean)
      .join(' '),
  )

/** Whether every part of the bar's line lies within the line's height, which the line sets itself (so that a tick
 * of the countdown lays out the line alone). @param {import('playwright-core').Locator} bar */
const lineHoldsItsParts = (bar) =>
  bar.locator('[data-connection-line]').evaluate((line) => {
    const box = line.getBoundingClientRect()
    return [...line.querySelectorAll('*')].every((part) => {
      const r = part.getBoundingClientRect()
      return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5
    })
  })

describe('connection bar', () => {
  test('rates both channels from the probes and the targets the stand-in lists, and a slow link worse', async () => {
    const page = await openPage()
    await signIn(page, { freshProbes: true })
    const bar = page.locator('[data-connection-bar]')
    await page.waitForFunction(() => document.querySelector('[data-channel="file"]')?.getAttribute('data-level') === 'good')
    // The API channel also rates the page's own calls to the stand-in; on a loaded machine (two busy cores)
    // some of them take past the 300 ms of "good", so the fast link rates good or fair there.
    assert.match(await words(bar.locator('[data-channel="api"]')), /^云盘连接：(良好|一般) · 24 ms · 失败率 0%$/)
    assert.equal(await words(bar.locator('[data-channel="file"]')), '文件通道：良好 · 24 ms')
    assert.match(await words(bar.locator('[data-status]')), /^\d+s 后自动检测$/)
    assert.equal(await lineHoldsItsParts(bar), true)

    await bar.locator('[data-action="toggle-details"]').click()
    const details = bar.locator('[data-connection-details]')
    // The stand-in offers both directions on both of its targets.
    assert.equal(await words(details.locator('[data-detail="upload"]')), '上传线路 良好 24 ms ↓ 6.3 MB/s ↑ 3.1 MB/s DNS 1ms · TCP 3ms · TLS 9ms · 首包 11ms')
    assert.equal(await words(details.locator('[data-detail="download"]')), '下载线路 良好 24 ms ↓ 6.3 MB/s ↑ 3.1 MB/s DNS 1ms · TCP 3ms · TLS 9ms · 首包 11ms')
    const targets = await requestsSince(0, '/v1/connectivity/targets')
    // The first page, still signed out, was refused the targets; the signed-in page got them.
    assert.deepEqual(
      targets.map((entry) => entry.status),
      [401, 200],
    )
    await suite.shoot(page, 'connection-01-good')

    // The link slows down: a manual check measures it and the file channel is rated poor.
    await page.evaluate(() => {
      ;/** @type {any} */ (window).__TESSARO_FAKE__.probes.rtt = { ok: true, latencyMs: 1250, dnsMs: 1, tcpMs: 400, tlsMs: 420, ttfbMs: 428 }
    })
    await bar.locator('[data-action="probe-now"]').click()
    await page.waitForFunction(() => document.querySelector('[data-channel="file"]')?.getAttribute('data-level') === 'poor')
    assert.equal(await words(bar.locator('[data-channel="file"]')), '文件通道：较差 · 1.3 s')
    assert.match(await words(bar.locator('[data-action="probe-now"]')), /^(2 分 5\d|3 分 00) 秒后可再手动测试$/)
    assert.equal(await bar.locator('[data-action="probe-now"]').isDisabled(), true)
    assert.equal(await lineHoldsItsParts(bar), true)
    await suite.shoot(page, 'connection-02-slow')
  })
})

describe('update views', () => {
  test('the workspace shows a found update, installs it from the banner, and the quick check says when there is none', async () => {
    const page = await openPage()
    await signIn(page)
    await page.locator('[data-action="check-update"]').click()
    await page.locator('.ts-toast [data-toast-title]', { hasText: '已是最新版本' }).waitFor()
    assert.equal(await page.locator('[data-update-banner]').count(), 0)

    await page.evaluate(() => {
      const fake = /** @type {any} */ (window).__TESSARO_FAKE__
      fake.updater.set({ phase: 'downloading', version: '0.5.0', progress: 64, fallbackUrl: 'https://localhost:47443/v1/app/download?edition=cn&platform=linux-x86_64' })
    })
    const banner = page.locator('[data-update-banner]')
    await banner.waitFor()
    assert.equal(await words(banner), '正在下载新版本 0.5.0… 64%')
    await page.evaluate(() => {
      const fake = /** @type {any} */ (window).__TESSARO_FAKE__
      fake.updater.set({ phase: 'readyToInstall', version: '0.5.0', fallbackUrl: fake.updater.status.fallbackUrl })
    })
    await banner.locator('[data-action="restart"]').waitFor()
    assert.equal(await banner.locator('[data-message]').innerText(), '新版本 0.5.0 已就绪，重启即可更新')
    await suite.shoot(page, 'update-01-banner-ready')
    await banner.locator('[data-action="restart"]').click()
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.updater.installed === '0.5.0')
    assert.deepEqual(await argsOf(page, 'install_pending_update'), [{ apiBase: 'https://localhost:47443/v1', edition: 'cn' }])
    await banner.locator('[data-message]', { hasText: '正在安装更新，完成后将自动重启…' }).waitFor()
  })

  test('the home page holds the user while the start check runs, then lets them in', async () => {
    const page = await openPage('/', { updater: { phase: 'checking', fallbackUrl: 'https://localhost:47443/v1/app/download?edition=cn&platform=linux-x86_64' } })
    const enter = page.locator('[data-action="enter"]')
    assert.equal(await enter.isDisabled(), true)
    assert.equal(await page.locator('[data-gate-countdown]').count(), 1)
    await suite.shoot(page, 'update-02-home-countdown')
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('cancel_check').length === 1, null, { timeout: 8000 })
    await page.waitForFunction(() => !(/** @type {HTMLButtonElement} */ (document.querySelector('[data-action="enter"]')).disabled))
    assert.equal(await page.locator('[data-gate-countdown]').count(), 0)
  })

  test('the home page installs an update that is ready at start without a click', async () => {
    const page = await openPage('/', {
      updater: { phase: 'readyToInstall', version: '0.5.0', mandatory: true, fallbackUrl: 'https://localhost:47443/v1/app/download?edition=cn&platform=linux-x86_64' },
    })
    await page.locator('[data-update-gate="installing"]').waitFor()
    await page.waitForFunction(() => /** @type {any} */ (window).__TESSARO_FAKE__.updater.installed === '0.5.0')
    assert.equal(await page.locator('[data-update-gate] [data-message]').innerText(), '正在安装更新，完成后将自动重启…')
    assert.equal(await page.locator('[data-action="enter"]').isDisabled(), true)
    await suite.shoot(page, 'update-03-home-installing')
  })
})
