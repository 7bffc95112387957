// Debian's Chromium driven by playwright-core; no browser is ever downloaded.
import { chromium } from 'playwright-core'
import { installFakeBridge } from './fake-bridge.mjs'

export const CHROMIUM = process.env.TESSARO_CHROMIUM || '/usr/bin/chromium'

export function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run', '--disable-sync'],
  })
}

const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]'])

/**
 * A fresh browser context sized like the program's window, with the desktop program's bridge
 * replaced by the fake, a record of policy violations, and every request to an address
 * outside loopback refused.
 * @param {import('playwright-core').Browser} browser
 * @param {{ desktop?: boolean, bridge?: import('./fake-bridge.mjs').FakeBridgeConfig }} [options]
 */
export async function openContext(browser, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 720 },
    // An English browser: the page's language must come from the saved choice or the edition, never from here.
    locale: 'en-US',
    ignoreHTTPSErrors: true,
  })
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url())
    if (LOOPBACK_HOSTS.has(url.hostname)) return route.fallback()
    return route.abort('blockedbyclient')
  })
  await context.addInitScript(() => {
    const violations = /** @type {any[]} */ ([])
    Object.defineProperty(window, '__policyViolations', { value: violations })
    document.addEventListener('securitypolicyviolation', (event) => {
      violations.push({ directive: event.violatedDirective, blocked: event.blockedURI, sample: event.sample })
    })
  })
  if (options.desktop !== false) {
    await context.addInitScript({ content: `(${installFakeBridge.toString()})(window, ${JSON.stringify(options.bridge ?? {})});` })
  }
  return context
}
