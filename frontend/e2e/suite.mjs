// The set-up every browser test file shares: the stand-in service on a free port, the built
// page served under the program's policy, Debian's Chromium, and contexts with the fake bridge
// that are checked for policy violations and closed after each test.
//
//   const suite = useSuite()                       // at the top of a test file
//   const page = await suite.openPage('/')         // or suite.newContext(...) for finer control
//   await suite.service.attach(context, { edition: 'cn' }); await suite.signIn(context)
//   await suite.shoot(page, 'files-01-list')
import { after, afterEach, before } from 'node:test'
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { assertBuilt, startPageServer } from './server.mjs'
import { launchBrowser, openContext } from './browser.mjs'
import { startServicePeer } from './service.mjs'
import { startFakeNative } from './fake-native.mjs'

const here = dirname(fileURLToPath(import.meta.url))
/** The built front end. */
export const DIST = join(here, '..', 'dist')
/** Where screenshots go (git-ignored). */
export const ARTIFACTS = join(here, '..', '..', 'tests', 'artifacts', 'frontend')
/** The page's name for the fake program's commands (`native: true`). */
export const NATIVE_BINDING = '__tessaroNative'

/**
 * @typedef {Awaited<ReturnType<typeof startServicePeer>>} ServicePeer
 * @typedef {Awaited<ReturnType<typeof startPageServer>>} PageServer
 * @typedef {Awaited<ReturnType<typeof startFakeNative>>} FakeNative
 * @typedef {import('playwright-core').BrowserContext} BrowserContext
 * @typedef {import('playwright-core').Page} Page
 *
 * @typedef {{
 *   root?: string | (() => Promise<string>),
 *   extraScripts?: Record<string, string> | (() => Promise<Record<string, string>>),
 *   native?: boolean,
 *   browser?: boolean,
 *   enabled?: boolean,
 *   serviceOrigins?: (parts: { service: ServicePeer, native: FakeNative | undefined }) => string[],
 *   checks?: (context: BrowserContext) => Promise<void> | void,
 * }} SuiteOptions
 *   root: the folder served (default the built front end; a function builds it first)
 *   extraScripts: files served to tests only, path → source (a function builds them first)
 *   native: also start the fake program (preview copies, reads, media route)
 *   browser: false for files that drive another browser themselves
 *   enabled: false skips every set-up step (a file whose tests are all skipped)
 *   serviceOrigins: the origins the page's policy admits for the service (default the edition's)
 *   checks: more per-test checks of a context, run before it closes
 *
 * @typedef {{ desktop?: boolean, bridge?: import('./fake-bridge.mjs').FakeBridgeConfig, native?: boolean }} ContextOptions
 *   native: the fake bridge hands the fake program's commands to it (needs `native: true` on the suite)
 */

/**
 * Registers the file's before/after hooks and returns its parts, which exist once `before` ran.
 * @param {SuiteOptions} [options]
 */
export function useSuite(options = {}) {
  /** @type {ServicePeer | undefined} */ let service
  /** @type {PageServer | undefined} */ let pages
  /** @type {FakeNative | undefined} */ let native
  /** @type {import('playwright-core').Browser | undefined} */ let browser
  /** @type {Set<BrowserContext>} */
  const contexts = new Set()

  /** @template T @param {T | undefined} part @param {string} name @returns {T} */
  const started = (part, name) => {
    if (part === undefined) throw new Error(`the suite's ${name} is not running (used before the suite's set-up, or disabled)`)
    return part
  }

  before(async () => {
    if (options.enabled === false) return
    await mkdir(ARTIFACTS, { recursive: true })
    // A root made by the suite's own function was just built; the front end must have been built beforehand.
    const root = typeof options.root === 'function' ? await options.root() : (options.root ?? DIST)
    if (typeof options.root !== 'function') await assertBuilt(root)
    const extraScripts = typeof options.extraScripts === 'function' ? await options.extraScripts() : options.extraScripts
    service = await startServicePeer()
    if (options.native) native = await startFakeNative({ ca: service.ca, pageOrigin: () => started(pages, 'page server').origin })
    const serviceOrigins = options.serviceOrigins ? options.serviceOrigins({ service, native }) : [service.origin]
    pages = await startPageServer(root, { serviceOrigins, mediaOrigins: native ? [native.mediaOrigin] : [], extraScripts })
    if (options.browser !== false) browser = await launchBrowser()
  })

  afterEach(async () => {
    const open = [...contexts]
    contexts.clear()
    try {
      for (const context of open) {
        for (const page of context.pages()) {
          // Pages of other origins (a popup, say) are not under the page's policy.
          if (pages && !page.url().startsWith(pages.origin)) continue
          const violations = await page.evaluate(() => /** @type {any} */ (window).__policyViolations ?? [])
          assert.deepEqual(violations, [], 'no policy violations')
        }
        await options.checks?.(context)
      }
    } finally {
      for (const context of open) await context.close().catch(() => {})
    }
  })

  after(async () => {
    await browser?.close()
    await native?.close()
    await service?.close()
    await pages?.close()
  })

  const suite = {
    get service() {
      return started(service, 'stand-in')
    },
    get pages() {
      return started(pages, 'page server')
    },
    get native() {
      return started(native, 'fake program')
    },
    get browser() {
      return started(browser, 'browser')
    },
    /**
     * A fresh context (viewport of the window, loopback only, fake bridge unless `desktop: false`),
     * checked and closed after the test.
     * @param {ContextOptions} [contextOptions]
     */
    async newContext(contextOptions = {}) {
      const { native: useNative, bridge = {}, desktop } = contextOptions
      const fake = useNative ? suite.native : undefined
      const context = await openContext(suite.browser, {
        desktop,
        bridge: fake ? { ...bridge, native: { binding: NATIVE_BINDING, commands: fake.commands }, mediaBase: fake.mediaBase } : bridge,
      })
      contexts.add(context)
      if (fake) await context.exposeFunction(NATIVE_BINDING, (/** @type {any} */ call) => fake.handle(call))
      return context
    },
    /**
     * A new context attached to the stand-in (started afresh with the given "/health"), and a
     * page open at `route` once `waitFor` shows.
     * @param {string} [route]
     * @param {ContextOptions & { health?: { edition?: string | null, failWith?: number }, waitFor?: string }} [openOptions]
     */
    async openPage(route = '/', openOptions = {}) {
      const { health = { edition: 'cn' }, waitFor = '[data-page="home"]', ...contextOptions } = openOptions
      const context = await suite.newContext(contextOptions)
      await suite.service.attach(context, health)
      const page = await context.newPage()
      await page.goto(`${suite.pages.origin}/index.html#${route}`)
      await page.locator(waitFor).waitFor()
      return page
    },
    /**
     * Signs the stand-in's account in for the context's pages: its token set (and any `storage`
     * entries) go into local storage before the page's scripts run, once, so that the page's own
     * renewals replace them afterwards. Call it after `service.attach`, which starts the stand-in afresh.
     * @param {BrowserContext} context
     * @param {{ user?: string, storage?: Record<string, string> }} [signInOptions]
     * @returns {Promise<{ accessToken: string, refreshToken: string, user: { id: string, nickname: string } }>}
     */
    async signIn(context, { user = 'test', storage = {} } = {}) {
      const tokens = await suite.service.hook('POST', '/sessions', { user })
      await context.addInitScript(
        ({ set, entries }) => {
          if (localStorage.getItem('ts.access')) return
          localStorage.setItem('ts.access', set.accessToken)
          localStorage.setItem('ts.refresh', set.refreshToken)
          for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value)
        },
        { set: tokens, entries: storage },
      )
      return tokens
    },
    /** A screenshot kept for a person to look at. @param {Page} page @param {string} name */
    shoot(page, name) {
      return page.screenshot({ path: join(ARTIFACTS, `${name}.png`) })
    },
  }
  return suite
}
