import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import App from '../src/App.vue'
import TitleBar from '../src/frame/TitleBar.vue'
import { installI18n } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { createHttpClient, createTokenStore } from '../src/api'
import { createSession, SESSION_KEY } from '../src/session'
import { createSessionUploadQueue } from '../src/uploads'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'

let wrapper: VueWrapper | undefined

beforeEach(() => {
  localStorage.clear()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  delete window.__TESSARO__
  document.body.innerHTML = ''
})

async function mountApp() {
  const session = createSession(createHttpClient('https://127.0.0.1:9/v1', createTokenStore()), {
    externalAuth: { start: () => Promise.reject(new Error('no sign-in in this test')), cancel: () => undefined },
    createUploads: createSessionUploadQueue(),
  })
  const router = createAppRouter(session, createMemoryHistory())
  await router.push('/')
  wrapper = mount(App, {
    global: { plugins: [installI18n('zh-CN'), router], provide: { [SESSION_KEY as symbol]: session } },
    attachTo: document.body,
  })
  await router.isReady()
  await flushPromises()
  return wrapper
}

describe('window title', () => {
  it('follows the language in the document and the native window', async () => {
    const fake = installFakeBridge(window)
    const app = await mountApp()
    await flushPromises()
    expect(document.title).toBe('Tessaro · 通用版')
    expect(fake.callsOf('plugin:window|set_title').map((c) => c.args)).toEqual([{ value: 'Tessaro · 通用版' }])

    await app.find('[data-locale="en"]').trigger('click')
    await flushPromises()
    expect(document.title).toBe('Tessaro · Universal')
    expect(fake.callsOf('plugin:window|set_title').map((c) => c.args)).toEqual([{ value: 'Tessaro · 通用版' }, { value: 'Tessaro · Universal' }])
    expect(localStorage.getItem('ts.locale')).toBe('en')
    expect(app.find('[data-locale="en"]').attributes('aria-pressed')).toBe('true')
    expect(app.find('[data-edition-badge]').text()).toBe('Universal')
  })

  it('sets only the document title outside the desktop program', async () => {
    await mountApp()
    expect(document.title).toBe('Tessaro · 通用版')
  })

  it('shows the home page with its legal links opening in a new context', async () => {
    const app = await mountApp()
    const links = app.findAll('[data-legal-links] a')
    expect(links.map((a) => [a.text(), a.attributes('href'), a.attributes('target'), a.attributes('rel')])).toEqual([
      ['用户协议', 'https://localhost:47443/terms', '_blank', 'noopener'],
      ['隐私协议', 'https://localhost:47443/privacy', '_blank', 'noopener'],
      ['消费协议', 'https://localhost:47443/consumer', '_blank', 'noopener'],
    ])
  })
})

describe('TitleBar', () => {
  async function mountBar(answers: Record<string, unknown>) {
    const fake = installFakeBridge(window, { answers })
    wrapper = mount(TitleBar, { global: { plugins: [installI18n('zh-CN')] }, attachTo: document.body })
    await flushPromises()
    return { fake, bar: wrapper }
  }

  it('keeps the page’s own window buttons hidden on a decorated window', async () => {
    const { bar } = await mountBar({ 'plugin:window|is_decorated': true })
    expect(bar.find('[data-window-controls]').exists()).toBe(false)
  })

  it('shows its window buttons on an undecorated window and relabels maximize after a resize', async () => {
    const { bar, fake } = await mountBar({ 'plugin:window|is_decorated': false, 'plugin:window|is_maximized': false })
    const controls = bar.find('[data-window-controls="visible"]')
    expect(controls.findAll('button').map((b) => b.attributes('aria-label'))).toEqual(['最小化', '最大化', '关闭'])

    fake.answers['plugin:window|is_maximized'] = true
    expect(fake.emit('window://resized', { width: 1400, height: 800 })).toBe(1)
    await flushPromises()
    expect(controls.findAll('button').map((b) => b.attributes('aria-label'))).toEqual(['最小化', '还原', '关闭'])

    await controls.findAll('button')[0].trigger('click')
    expect(fake.callsOf('plugin:window|minimize')).toHaveLength(1)
  })

  it('drags the window from the strip itself and toggles maximize on the second press of a double click', async () => {
    const { bar, fake } = await mountBar({ 'plugin:window|is_decorated': false })
    const strip = bar.find('[data-titlebar]')
    await strip.trigger('mousedown', { button: 0, detail: 1 })
    expect(fake.callsOf('plugin:window|start_dragging')).toHaveLength(1)
    await strip.trigger('mousedown', { button: 0, detail: 2 })
    expect(fake.callsOf('plugin:window|toggle_maximize')).toHaveLength(1)
    await strip.trigger('mousedown', { button: 2, detail: 1 })
    await bar.find('[data-window-controls] button').trigger('mousedown', { button: 0, detail: 2 })
    expect(fake.callsOf('plugin:window|start_dragging')).toHaveLength(1)
    expect(fake.callsOf('plugin:window|toggle_maximize')).toHaveLength(1)
  })

  it('stops listening to resizes when it unmounts', async () => {
    const { bar, fake } = await mountBar({})
    expect(fake.listenerCount('window://resized')).toBe(1)
    bar.unmount()
    wrapper = undefined
    expect(fake.listenerCount('window://resized')).toBe(0)
  })
})
