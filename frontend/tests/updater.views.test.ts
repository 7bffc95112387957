import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'

const reported = vi.hoisted(() => [] as Array<{ error: unknown; source?: string }>)
vi.mock('../src/telemetry/reporter', () => ({
  reportError: (error: unknown, options: { source?: string } = {}) => reported.push({ error, source: options.source }),
  reportApiFailure: () => {},
}))

const API = 'https://localhost:47443/v1'
const FALLBACK = `${API}/app/download?edition=cn&platform=linux-x86_64`

type Fake = ReturnType<typeof installFakeBridge>
let wrapper: VueWrapper | undefined

/** A fresh page: the store, the views and the catalogue from new module instances, started against the fake. */
async function page(status: Record<string, unknown> = {}, desktop = true) {
  vi.resetModules()
  const fake = desktop ? installFakeBridge(window, { updater: { fallbackUrl: FALLBACK, ...status } }) : null
  const updater = await import('../src/updater')
  const { installI18n } = await import('../src/i18n')
  const { toastManager } = await import('../src/components/toast')
  await updater.startUpdater(API, 'cn')
  return { updater, fake: fake as Fake, i18n: installI18n('zh-CN'), toastManager }
}

const record = (status: Record<string, unknown>) => ({ phase: 'idle', version: null, mandatory: false, progress: null, error: null, fallbackUrl: FALLBACK, ...status })
const actions = () => wrapper!.findAll('[data-action]').map((b) => b.attributes('data-action'))

beforeEach(() => {
  reported.length = 0
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  delete window.__TESSARO__
  vi.useRealTimers()
})

describe('UpdateBanner', () => {
  async function banner(status: Record<string, unknown>) {
    const p = await page(status)
    const { default: UpdateBanner } = await import('../src/updater/UpdateBanner.vue')
    wrapper = mount(UpdateBanner, { global: { plugins: [p.i18n] } })
    return p
  }

  it.each([
    ['idle', {}, null, []],
    ['checking', { phase: 'checking' }, null, []],
    ['noUpdate', { phase: 'noUpdate' }, null, []],
    ['downloading', { phase: 'downloading', version: '0.5.0', progress: 37 }, '正在下载新版本 0.5.0…', []],
    ['ready', { phase: 'readyToInstall', version: '0.5.0' }, '新版本 0.5.0 已就绪，重启即可更新', ['restart', 'later', 'skip']],
    ['mandatory ready', { phase: 'readyToInstall', version: '0.5.0', mandatory: true }, '发现新版本 0.5.0，请重启完成更新', ['restart']],
    ['installing', { phase: 'installing', version: '0.5.0' }, '正在安装更新，完成后将自动重启…', []],
    [
      'failed with an error',
      { phase: 'failed', version: '0.5.0', error: '网络超时' },
      '更新失败，请重试或下载全新安装文件（网络超时）',
      ['retry', 'download-fresh', 'later', 'skip'],
    ],
    ['failed without an error', { phase: 'failed' }, '更新失败，请重试或下载全新安装文件', ['retry', 'download-fresh', 'later', 'skip']],
    ['fallback', { phase: 'fallback', version: '0.5.0' }, '您可以重试在线更新，或下载全新安装文件。', ['retry-update', 'download-fresh', 'skip']],
  ])('%s', async (_name, status, message, buttons) => {
    await banner(status)
    const root = wrapper!.find('[data-update-banner]')
    expect(root.exists()).toBe(message !== null)
    if (message === null) return
    expect(root.find('[data-message]').text()).toBe(message)
    expect(actions()).toEqual(buttons)
  })

  it('shows the download percent and marks a mandatory ready update', async () => {
    const p = await banner({ phase: 'downloading', version: '0.5.0', progress: 37 })
    expect(wrapper!.find('[data-progress]').text()).toBe('37%')
    p.fake.updater.set(record({ phase: 'readyToInstall', version: '0.5.0', mandatory: true }))
    await flushPromises()
    expect(wrapper!.find('[data-update-banner]').attributes('data-mandatory')).toBe('true')
  })

  it('restarts, retries, opens the fresh download, postpones and skips through its buttons', async () => {
    const p = await banner({ phase: 'readyToInstall', version: '0.5.0' })
    await wrapper!.find('[data-action="later"]').trigger('click')
    expect(wrapper!.find('[data-update-banner]').exists()).toBe(false)

    p.fake.updater.set(record({ phase: 'failed', version: '0.5.0', error: '网络超时' }))
    await flushPromises()
    await wrapper!.find('[data-action="download-fresh"]').trigger('click')
    await flushPromises()
    expect(p.fake.opened).toEqual([FALLBACK])
    await wrapper!.find('[data-action="skip"]').trigger('click')
    await flushPromises()
    expect(p.fake.callsOf('skip_update')[0].args).toEqual({ version: '0.5.0' })
    expect(wrapper!.find('[data-update-banner]').exists()).toBe(false)

    p.fake.updater.set(record({ phase: 'fallback', version: '0.5.0' }))
    await flushPromises()
    await wrapper!.find('[data-action="retry-update"]').trigger('click')
    await flushPromises()
    expect(p.fake.callsOf('check_update')).toHaveLength(1)

    p.fake.updater.set(record({ phase: 'readyToInstall', version: '0.6.0' }))
    await flushPromises()
    await wrapper!.find('[data-action="restart"]').trigger('click')
    await flushPromises()
    expect(p.fake.updater.installed).toBe('0.6.0')
  })
})

describe('UpdateCheckButton', () => {
  it.each([
    ['noUpdate', [{ phase: 'noUpdate' }], ['已是最新版本']],
    ['an update found', [{ phase: 'downloading', version: '0.5.0', progress: 0 }], []],
    ['a failed check', [{ phase: 'failed', error: '网络连接失败' }], []],
  ])('after a check ending in %s shows %o', async (_name, steps, toasts) => {
    const p = await page()
    p.fake.updater.nextCheck = steps
    const add = vi.spyOn(p.toastManager, 'add')
    const { default: UpdateCheckButton } = await import('../src/updater/UpdateCheckButton.vue')
    wrapper = mount(UpdateCheckButton, { global: { plugins: [p.i18n] } })
    expect(wrapper.attributes('aria-label')).toBe('检查更新')
    expect(wrapper.text()).toBe('更新')
    await wrapper.trigger('click')
    await flushPromises()
    expect(p.fake.callsOf('check_update')[0].args).toEqual({ apiBase: API, edition: 'cn' })
    expect(add.mock.calls.map(([toast]) => (toast as { title: string }).title)).toEqual(toasts)
  })

  it('is disabled while the updater is busy', async () => {
    const p = await page({ phase: 'downloading', version: '0.5.0', progress: 5 })
    const { default: UpdateCheckButton } = await import('../src/updater/UpdateCheckButton.vue')
    wrapper = mount(UpdateCheckButton, { global: { plugins: [p.i18n] } })
    expect(wrapper.attributes('disabled')).toBeDefined()
  })
})

describe('home update gate', () => {
  async function home(status: Record<string, unknown> = {}, desktop = true) {
    vi.useFakeTimers()
    const p = await page(status, desktop)
    const [{ useHomeUpdateGate }, { default: HomeUpdateGate }] = await Promise.all([import('../src/updater'), import('../src/updater/HomeUpdateGate.vue')])
    const Host = defineComponent({
      setup() {
        const gate = useHomeUpdateGate()
        return () => [
          h('button', { 'data-enter': '', disabled: gate.locked.value, onClick: () => gate.enter() }),
          h('p', { 'data-view': '' }, gate.view.value),
          h(HomeUpdateGate, { gate }),
        ]
      },
    })
    wrapper = mount(Host, { global: { plugins: [p.i18n] } })
    await flushPromises()
    return p
  }
  const view = () => wrapper!.find('[data-view]').text()
  const locked = () => wrapper!.find('[data-enter]').attributes('disabled') !== undefined
  const panel = () => wrapper!.find('[data-update-gate]')

  it('holds the user for 5 s, then cancels the start check and lets them in', async () => {
    const p = await home({ phase: 'checking' })
    expect(view()).toBe('window')
    expect(locked()).toBe(true)
    expect(panel().exists()).toBe(false)
    await vi.advanceTimersByTimeAsync(4999)
    expect(p.fake.callsOf('cancel_check')).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(p.fake.callsOf('cancel_check')).toHaveLength(1)
    expect(p.updater.updaterStatus.value.phase).toBe('idle')
    expect(view()).toBe('open')
    expect(locked()).toBe(false)
  })

  it('installs an update found and downloaded within the first seconds without a click', async () => {
    const p = await home({ phase: 'checking' })
    p.fake.updater.set({ phase: 'downloading', version: '0.5.0', progress: 40, fallbackUrl: FALLBACK })
    await flushPromises()
    expect(view()).toBe('downloading')
    expect(panel().find('[data-progress]').text()).toBe('40%')
    p.fake.updater.set({ phase: 'readyToInstall', version: '0.5.0', fallbackUrl: FALLBACK })
    await flushPromises()
    expect(p.fake.callsOf('install_pending_update')[0].args).toEqual({ apiBase: API, edition: 'cn' })
    expect(view()).toBe('installing')
    expect(panel().find('[data-message]').text()).toBe('正在安装更新，完成后将自动重启…')
  })

  it('keeps a failed update with a version locked until a retry, and reports a failed installation', async () => {
    const p = await home()
    p.fake.updater.installError = 'rename failed'
    p.fake.updater.set({ phase: 'readyToInstall', version: '0.5.0', fallbackUrl: FALLBACK })
    await flushPromises()
    expect(reported).toEqual([{ error: 'rename failed', source: 'feature:home-update-gate' }])
    expect(view()).toBe('failed')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(view()).toBe('failed')
    expect(locked()).toBe(true)
    expect(panel().find('[data-error]').text()).toBe('rename failed')
    expect(
      panel()
        .findAll('[data-action]')
        .map((b) => b.text()),
    ).toEqual(['重试', '下载全新安装文件', '跳过更新'])

    // The retry shows the checking panel while the check runs, then the gate opens.
    p.fake.updater.nextCheck = [] // the check stays at "checking" until something else is announced
    await panel().find('[data-action="retry"]').trigger('click')
    await flushPromises()
    expect(view()).toBe('checking')
    expect(panel().find('[data-message]').text()).toBe('正在检查更新…')
    p.fake.updater.set({ phase: 'noUpdate', fallbackUrl: FALLBACK })
    await flushPromises()
    expect(view()).toBe('open')
  })

  it('stays open once skipped, also on a later visit of the home page, and does not install', async () => {
    const p = await home({ phase: 'fallback', version: '0.5.0' })
    expect(view()).toBe('fallback')
    expect(
      panel()
        .findAll('[data-action]')
        .map((b) => b.text()),
    ).toEqual(['重试更新', '下载全新安装文件', '跳过更新'])
    await panel().find('[data-action="download-fresh"]').trigger('click')
    await flushPromises()
    expect(p.fake.opened).toEqual([FALLBACK])
    await panel().find('[data-action="gate-skip"]').trigger('click')
    expect(view()).toBe('open')

    wrapper!.unmount()
    const { useHomeUpdateGate } = await import('../src/updater')
    wrapper = mount(defineComponent({ setup: () => () => h('p', { 'data-view': '' }, useHomeUpdateGate().view.value) }))
    expect(view()).toBe('open')
    p.fake.updater.set({ phase: 'readyToInstall', version: '0.5.0', fallbackUrl: FALLBACK })
    await flushPromises()
    expect(p.fake.callsOf('install_pending_update')).toEqual([])
  })

  it('cancels the start check when the user enters', async () => {
    const p = await home()
    await vi.advanceTimersByTimeAsync(5000)
    await wrapper!.find('[data-enter]').trigger('click')
    expect(p.fake.callsOf('cancel_check')).toHaveLength(2)
  })

  it('holds nobody outside the desktop program', async () => {
    await home({}, false)
    expect(view()).toBe('open')
    expect(locked()).toBe(false)
  })
})
