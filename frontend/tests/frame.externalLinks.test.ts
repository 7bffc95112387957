import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import { externalAddress, routeExternalLinks } from '../src/frame/externalLinks'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'

beforeAll(() => routeExternalLinks(document))
afterEach(() => {
  delete window.__TESSARO__
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

function clickLink(html: string): void {
  document.body.innerHTML = html
  const target = document.querySelector('[data-click]') ?? document.querySelector('a')!
  // Keep the test page where it is, whatever the listener under test decides.
  document.addEventListener('click', (e) => e.preventDefault(), { once: true })
  target.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }))
}

let fakeOpened: string[] = []
let windowOpens: unknown[][] = []

function setUp(desktop: boolean, shellRejection?: string) {
  windowOpens = []
  vi.spyOn(window, 'open').mockImplementation((...args: unknown[]) => {
    windowOpens.push(args)
    return null
  })
  if (desktop) {
    const fake = installFakeBridge(window, shellRejection ? { rejections: { 'plugin:shell|open': shellRejection } } : {})
    fakeOpened = fake.opened
  } else {
    fakeOpened = []
  }
}

describe('externalAddress', () => {
  it.each([
    ['https://example.test/a?b#c', 'https://example.test/a?b#c'],
    ['http://example.test', 'http://example.test/'],
    ['HTTPS://EXAMPLE.TEST/x', 'https://example.test/x'],
    ['file:///etc/passwd', null],
    ['javascript:alert(1)', null],
    ['/relative/path', null],
    ['httpfoo', null],
    ['http-like:thing', null],
    ['mailto:a@example.test', null],
    ['', null],
    [null, null],
  ])('%s → %s', (href, expected) => {
    expect(externalAddress(href)).toBe(expected)
  })
})

describe('routeExternalLinks', () => {
  it('sends a _blank https link to the system browser, also from an element inside the link', async () => {
    setUp(true)
    clickLink('<a href="https://example.test/terms" target="_blank"><span data-click>terms</span></a>')
    await vi.waitFor(() => expect(fakeOpened).toEqual(['https://example.test/terms']))
    expect(windowOpens).toEqual([])
  })

  it.each([
    ['a file: link', '<a href="file:///etc/passwd" target="_blank">f</a>'],
    ['a relative link', '<a href="/files" target="_blank">f</a>'],
    ['an https link without _blank', '<a href="https://example.test/">f</a>'],
    ['a javascript: link', '<a href="javascript:void(0)" target="_blank">f</a>'],
  ])('leaves %s alone', async (_name, html) => {
    setUp(true)
    clickLink(html)
    await Promise.resolve()
    expect(fakeOpened).toEqual([])
    expect(windowOpens).toEqual([])
  })

  it('opens a new browsing context when the system browser refuses', async () => {
    setUp(true, 'shell unavailable')
    clickLink('<a href="https://example.test/privacy" target="_blank">p</a>')
    await vi.waitFor(() => expect(windowOpens).toEqual([['https://example.test/privacy', '_blank', 'noopener']]))
  })

  it('opens a new browsing context outside the desktop program', () => {
    setUp(false)
    clickLink('<a href="https://example.test/consumer" target="_blank">c</a>')
    expect(windowOpens).toEqual([['https://example.test/consumer', '_blank', 'noopener']])
  })

  it('suppresses the default navigation of a routed link', () => {
    setUp(true)
    document.body.innerHTML = '<a href="https://example.test/" target="_blank">x</a>'
    const event = new MouseEvent('click', { bubbles: true, cancelable: true })
    document.querySelector('a')!.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
  })
})
