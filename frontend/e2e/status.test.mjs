// The window close flow, the update views and the connection bar of the built page, with the
// fake bridge in place of the desktop program and the real stand-in behind the edition's API.
import { after, afterEach, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { fileURLToPath } from 'node:url'
import { dirname, join } from 'node:path'
import { assertBuilt, startPageServer } from './server.mjs'
import { launchBrowser, openContext } from './browser.mjs'
import { startServicePeer } from './service.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const DIST = join(here, '..', 'dist')
const ARTIFACTS = join(here, '..', '..', 'tests', 'artifacts', 'frontend')
const CLOSE = 'window://close-requested'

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
    const violations = await page.evaluate(() => /** @type {any} */ (window).__policyViolations ?? [])
    assert.deepEqual(violations, [], 'no policy violations')
  }
  await context.close()
  context = undefined
})

/** @param {import('playwright-core').Page} page @param {string} name */
const shoot = (page, name) => page.screenshot({ path: join(ARTIFACTS, `${name}.png`) })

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

/** @param {import('playwright-core').Page} page */
async function signIn(page) {
  const tokens = /** @type {{ accessToken: string, refreshToken: string }} */ (await service.hook('POST', '/sessions', { user: 'test' }))
  await page.evaluate(({ accessToken, refreshToken }) => {
    localStorage.setItem('ts.access', accessToken)
    localStorage.setItem('ts.refresh', refreshToken)
  }, tokens)
  await page.goto(pages.origin + '/index.html#/files')
  await page.reload()
  await page.locator('[data-page="files"]').waitFor()
}

async function openPage(route = '/') {
  context = await openContext(browser)
  await service.attach(context, { edition: 'cn' })
  const page = await context.newPage()
  await page.goto(pages.origin + `/index.html#${route}`)
  await page.locator('[data-page="home"]').waitFor()
  return page
}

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
    await shoot(page, 'close-01-choice-dialog')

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
