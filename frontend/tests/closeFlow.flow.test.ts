import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { shallowRef } from 'vue'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'

const reported = vi.hoisted(() => [] as Array<{ error: unknown; source?: string }>)
vi.mock('../src/telemetry/reporter', () => ({
  reportError: (error: unknown, options: { source?: string } = {}) => reported.push({ error, source: options.source }),
  reportApiFailure: () => {},
}))

type Fake = ReturnType<typeof installFakeBridge>
const CLOSE = 'window://close-requested'

/** A fresh page: the close flow, catalogue and toasts from new module instances, with the fake bridge. */
async function page(options: { desktop?: boolean; stored?: string; answers?: Record<string, unknown>; rejections?: Record<string, string> } = {}) {
  vi.resetModules()
  if (options.stored) localStorage.setItem('__tessaro_fake__.window_close_action', options.stored)
  const fake = options.desktop === false ? null : installFakeBridge(window, { answers: options.answers, rejections: options.rejections })
  const flow = await import('../src/closeFlow')
  const { installI18n } = await import('../src/i18n')
  const { toastManager } = await import('../src/components/toast')
  const i18n = installI18n('zh-CN')
  const toasts: string[] = []
  vi.spyOn(toastManager, 'add').mockImplementation((toast) => {
    toasts.push(`${toast.status}:${(toast as { title: string }).title}`)
    return ''
  })
  const signedIn = shallowRef(true)
  const uploads = { count: 0 }
  await flow.installCloseHandler(
    () => signedIn.value,
    () => uploads.count,
  )
  return { flow, fake: fake as Fake, i18n, toasts, signedIn, uploads, state: flow.closeFlowState }
}

/** Makes `command` wait until the returned function is called (with a rejection text, or none to resolve null). */
function hold(command: string) {
  const bridge = window.__TESSARO__!
  const invoke = bridge.invoke
  let release: (rejection?: string) => void = () => {}
  bridge.invoke = ((name: string, args?: never, options?: never) => {
    if (name !== command) return invoke(name, args, options)
    void invoke(name, args, options) // recorded by the fake
    return new Promise<unknown>((resolve, reject) => (release = (rejection) => (rejection === undefined ? resolve(null) : reject(rejection))))
  }) as typeof invoke
  return (rejection?: string) => release(rejection)
}

const commands = (fake: Fake) => fake.calls.map((c) => c.command).filter((c) => !c.startsWith('plugin:app'))

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  reported.length = 0
})

afterEach(() => {
  delete window.__TESSARO__
  vi.useRealTimers()
})

describe('installing', () => {
  it('does nothing outside the desktop program', async () => {
    const { state } = await page({ desktop: false })
    expect(state.installed).toBe(false)
  })

  it('subscribes once to the window’s close request and lets go when the page unloads', async () => {
    const { flow, fake } = await page()
    await flow.installCloseHandler(
      () => true,
      () => 0,
    )
    expect(fake.listenerCount(CLOSE)).toBe(1)
    window.dispatchEvent(new Event('pagehide'))
    expect(fake.listenerCount(CLOSE)).toBe(0)
  })
})

describe('a close request', () => {
  it('quits at once when nobody is signed in, whatever is stored', async () => {
    const { fake, signedIn } = await page({ stored: 'tray' })
    signedIn.value = false
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(commands(fake)).toEqual(['exit_application'])
    expect(fake.exited).toBe(true)
  })

  it('follows a stored choice without asking', async () => {
    const { fake, state } = await page({ stored: 'exit' })
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(commands(fake)).toEqual(['close_preference', 'exit_application'])
    expect(state.dialogOpen).toBe(false)
  })

  it('asks when the stored value is not a close choice', async () => {
    const { fake, state } = await page({ answers: { close_preference: 'TRAY' } })
    state.remember = false
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(state).toMatchObject({ dialogOpen: true, remember: true })
  })

  it('with no stored choice asks; "tray" remembered stores it, hides, and tells about two uploads', async () => {
    const { flow, fake, state, uploads } = await page()
    uploads.count = 2
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(state).toMatchObject({ dialogOpen: true, remember: true })

    await flow.chooseCloseAction('tray')
    await flushPromises()
    expect(state.dialogOpen).toBe(false)
    expect(fake.callsOf('set_close_preference')[0].args).toEqual({ action: 'tray' })
    expect(commands(fake)).toEqual(['close_preference', 'set_close_preference', 'hide_to_tray', 'plugin:notification|is_permission_granted', 'plugin:notification|notify'])
    expect(fake.callsOf('plugin:notification|notify')[0].args).toEqual({ title: '云盘已退到后台', body: '2 个上传任务将在后台继续，不会中断' })

    // A later close (after the hide has settled) hides again without asking.
    await vi.advanceTimersByTimeAsync(250)
    fake.calls.length = 0
    uploads.count = 0
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(commands(fake)).toEqual(['close_preference', 'hide_to_tray'])
  })

  it('with the box unticked carries the choice out without storing it, so the next close asks again', async () => {
    const { flow, fake, state } = await page()
    fake.emit(CLOSE, null)
    await flushPromises()
    state.remember = false
    await flow.chooseCloseAction('tray')
    expect(fake.callsOf('set_close_preference')).toEqual([])
    expect(fake.callsOf('hide_to_tray')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(250)
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(state).toMatchObject({ dialogOpen: true, remember: true })
  })

  it('is ignored from the start of a hide until 250 ms after it', async () => {
    const { fake } = await page({ stored: 'tray' })
    const release = hold('hide_to_tray')
    fake.emit(CLOSE, null)
    await flushPromises()
    fake.emit(CLOSE, null) // while the window is being hidden
    await flushPromises()
    expect(fake.callsOf('hide_to_tray')).toHaveLength(1)
    release()
    await vi.advanceTimersByTimeAsync(249)
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(fake.callsOf('hide_to_tray')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(fake.callsOf('hide_to_tray')).toHaveLength(2)
  })

  it('is ignored while a choice from the dialog is carried out, and so is a second choice', async () => {
    const { flow, fake, state } = await page()
    fake.emit(CLOSE, null)
    await flushPromises()
    const release = hold('set_close_preference')
    const first = flow.chooseCloseAction('tray')
    await flushPromises()
    expect(state.busy).toBe(true)
    await flow.chooseCloseAction('exit')
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(commands(fake)).toEqual(['close_preference', 'set_close_preference'])
    release()
    await first
    expect(state.busy).toBe(false)
    expect(commands(fake)).toEqual(['close_preference', 'set_close_preference', 'hide_to_tray'])
  })

  it('closes the dialog when the session signs out', async () => {
    const { fake, state, signedIn } = await page()
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(state.dialogOpen).toBe(true)
    signedIn.value = false
    await flushPromises()
    expect(state.dialogOpen).toBe(false)
  })
})

describe('the tray notice', () => {
  it.each([
    ['no upload runs', 0, {}, []],
    ['the user refuses notifications', 3, { 'plugin:notification|is_permission_granted': false, 'plugin:notification|request_permission': 'denied' }, []],
    [
      'the user grants them when asked',
      3,
      { 'plugin:notification|is_permission_granted': false, 'plugin:notification|request_permission': 'granted' },
      [{ title: '云盘已退到后台', body: '3 个上传任务将在后台继续，不会中断' }],
    ],
  ])('when %s', async (_name, count, answers, notices) => {
    const { fake, uploads } = await page({ stored: 'tray', answers })
    uploads.count = count
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(fake.callsOf('hide_to_tray')).toHaveLength(1)
    expect(fake.callsOf('plugin:notification|notify').map((c) => c.args)).toEqual(notices)
  })

  it('reports a failed notification to nobody but the reporter', async () => {
    const { fake, uploads, toasts } = await page({ stored: 'tray', rejections: { 'plugin:notification|notify': 'no notification daemon' } })
    uploads.count = 1
    fake.emit(CLOSE, null)
    await flushPromises()
    expect(reported).toEqual([{ error: 'no notification daemon', source: 'feature:tray-notice' }])
    expect(toasts).toEqual([])
  })
})

describe('failures', () => {
  it.each([
    ['reading the stored choice', { rejections: { close_preference: '本地数据库错误' } }, true, 'feature:window-close-preference'],
    ['hiding after a stored choice', { stored: 'tray', rejections: { hide_to_tray: '主窗口不存在' } }, true, 'feature:window-close-preference'],
    ['quitting while signed out', { rejections: { exit_application: 'cannot quit' } }, false, 'feature:window-close-exit'],
  ])('of %s show the error toast and are reported', async (_name, options, signedIn, source) => {
    const p = await page(options)
    p.signedIn.value = signedIn
    p.fake.emit(CLOSE, null)
    await flushPromises()
    expect(p.toasts).toEqual(['error:无法完成关闭操作，请重试'])
    expect(reported.map((r) => r.source)).toEqual([source])
  })

  it('of storing the choice keep the dialog open; of the action close it', async () => {
    const { flow, fake, state, toasts } = await page({ rejections: { set_close_preference: '本地数据库错误' } })
    fake.emit(CLOSE, null)
    await flushPromises()
    await flow.chooseCloseAction('tray')
    expect(state).toMatchObject({ dialogOpen: true, busy: false })
    expect(fake.callsOf('hide_to_tray')).toEqual([])
    expect(toasts).toEqual(['error:无法完成关闭操作，请重试'])
    expect(reported).toEqual([{ error: '本地数据库错误', source: 'feature:window-close-action' }])

    delete fake.rejections.set_close_preference
    fake.rejections.hide_to_tray = '主窗口不存在'
    await flow.chooseCloseAction('tray')
    expect(state).toMatchObject({ dialogOpen: false, busy: false })
    expect(reported.map((r) => r.source)).toEqual(['feature:window-close-action', 'feature:window-close-action'])
    await vi.advanceTimersByTimeAsync(250)
    expect(state.hiding).toBe(false)
  })
})

describe('TsCloseChoiceDialog', () => {
  let wrapper: VueWrapper | undefined
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    document.body.innerHTML = ''
  })

  async function open(busy = false) {
    const { installI18n } = await import('../src/i18n')
    const { default: Dialog } = await import('../src/closeFlow/TsCloseChoiceDialog.vue')
    wrapper = mount(Dialog, {
      props: { open: true, remember: true, busy, 'onUpdate:open': (value: boolean) => wrapper!.setProps({ open: value }) } as never,
      global: { plugins: [installI18n('zh-CN')] },
      attachTo: document.body,
    })
    await flushPromises()
    return wrapper
  }
  const dialog = () => document.querySelector('[data-close-choice]') as HTMLElement | null

  it('shows the question, the remember box ticked and both choices', async () => {
    const w = await open()
    expect(dialog()!.textContent).toContain('关闭云盘时，您希望如何处理？')
    expect(dialog()!.textContent).toContain('您后续也可以在「云盘设置 → 通用 → 关闭应用去向」中修改。')
    expect((dialog()!.querySelector('[data-remember]') as HTMLInputElement).checked).toBe(true)
    ;(dialog()!.querySelector('[data-action="tray"]') as HTMLButtonElement).click()
    ;(dialog()!.querySelector('[data-action="exit"]') as HTMLButtonElement).click()
    expect(Object.keys(w.emitted())).toEqual(expect.arrayContaining(['tray', 'exit']))
    ;(dialog()!.querySelector('[data-remember]') as HTMLInputElement).click()
    expect(w.emitted('update:remember')).toEqual([[false]])
  })

  it('drops its closing animation once a choice is made (the window hides right after, and draws nothing)', async () => {
    const w = await open()
    const animated = () => dialog()!.className.includes('data-[state=closed]:animate-ts-dialog-out')
    expect(animated()).toBe(true)
    ;(dialog()!.querySelector('[data-action="tray"]') as HTMLButtonElement).click()
    await flushPromises()
    expect(animated()).toBe(false)
    // A failed choice leaves the dialog open: from then on it animates again.
    await w.setProps({ busy: true } as never)
    await w.setProps({ busy: false } as never)
    expect(animated()).toBe(true)
  })

  it('disables both choices while busy', async () => {
    await open(true)
    for (const action of ['exit', 'tray']) expect((dialog()!.querySelector(`[data-action="${action}"]`) as HTMLButtonElement).disabled).toBe(true)
  })

  it('stays open on a click outside and closes on Escape without choosing', async () => {
    const w = await open()
    await vi.advanceTimersByTimeAsync(10) // the outside-click watch starts on the next turn
    const outside = document.createElement('div')
    document.body.append(outside)
    outside.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
    outside.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }))
    outside.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await vi.advanceTimersByTimeAsync(10)
    expect(w.emitted('update:open')).toBeUndefined()
    dialog()!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
    await flushPromises()
    expect(w.emitted('update:open')).toEqual([[false]])
    expect(w.emitted('exit')).toBeUndefined()
    expect(w.emitted('tray')).toBeUndefined()
  })
})
