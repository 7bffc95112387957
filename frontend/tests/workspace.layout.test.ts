import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { computed, defineComponent, h, shallowRef } from 'vue'
import { createMemoryHistory, RouterView, type Router } from 'vue-router'
import { ApiError, type Quota, type UserRecord } from '../src/api'
import { toastManager } from '../src/components/toast'
import { installI18n } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { emptyQuota, SESSION_KEY, type Session } from '../src/session'
import { createWebTransfer, TRANSFER_KEY } from '../src/transfer'
import * as reporter from '../src/telemetry/reporter'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'
import { PRELOAD_TIMEOUT_MS, preloadRoutePages } from './support/routePages'

/** The parts of the session the workspace uses, with controllable sign-out and account switch. */
function fakeSession() {
  const user = shallowRef<UserRecord | null>({ nickname: '测试用户' })
  const quota = shallowRef<Quota>({ ...emptyQuota(), quotaBytes: String(100 * 1024 ** 3), usedBytes: String(30 * 1024 ** 3) })
  const api = { files: { list: vi.fn(async () => ({ items: [], total: 0 })) }, shares: { current: vi.fn(async () => ({ items: [] })) } }
  const session = {
    user,
    quota,
    isLoggedIn: computed(() => user.value !== null),
    // The routed pages act through the signed-in account's session.
    accountSession: shallowRef({ accountId: 'u1', ended: false, api }),
    serviceUnreachable: shallowRef(false),
    restore: vi.fn(async () => {}),
    requireLogin: vi.fn(async (action: () => void) => action()),
    logout: vi.fn(async () => {
      user.value = null
    }),
    switchAccount: vi.fn(async () => {}),
    onFilesChanged: vi.fn(() => () => {}),
    api,
  }
  return session
}

let wrapper: VueWrapper | undefined
let router: Router

async function mountWorkspace(session = fakeSession(), path = '/files') {
  router = createAppRouter(session as unknown as Session, createMemoryHistory())
  await router.push(path)
  const Root = defineComponent({ render: () => h(RouterView) })
  wrapper = mount(Root, {
    global: { plugins: [installI18n('zh-CN'), router], provide: { [SESSION_KEY as symbol]: session, [TRANSFER_KEY as symbol]: createWebTransfer() } },
    attachTo: document.body,
  })
  await router.isReady()
  await flushPromises()
  return { session, wrapper }
}

const dialog = () => document.querySelector('[data-settings-dialog]') as HTMLElement | null
const inDialog = (selector: string) => dialog()?.querySelector(selector) as HTMLElement | null

async function openSettings() {
  wrapper!.find('[data-action="open-settings"]').element.dispatchEvent(new MouseEvent('click', { bubbles: true }))
  await flushPromises()
}

async function chooseTab(tab: string) {
  // reka-ui's tabs switch on a primary-button mouse press.
  inDialog(`[data-settings-tab="${tab}"]`)!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }))
  await flushPromises()
}

async function click(element: Element | null) {
  ;(element as HTMLElement).click()
  await flushPromises()
}

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(reporter, 'reportError').mockImplementation(() => {})
  vi.spyOn(toastManager, 'add')
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  delete window.__TESSARO__
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

// The route pages load lazily; their first compilation is not what these tests time.
beforeAll(preloadRoutePages, PRELOAD_TIMEOUT_MS)

describe('WorkspaceLayout', () => {
  it('shows the account, the navigation in order and the quota of the session', async () => {
    const { wrapper } = await mountWorkspace()
    expect(wrapper.get('[data-nickname]').text()).toBe('测试用户')
    expect(wrapper.findAll('[data-workspace-nav] a').map((a) => [a.attributes('href'), a.text()])).toEqual([
      ['/files', '我的文件'],
      ['/my-shares', '我的分享'],
      ['/trash', '回收站'],
    ])
    expect(wrapper.get('[data-nav="/files"]').attributes('aria-current')).toBe('page')
    expect(wrapper.get('[data-quota-text]').text()).toBe('30.0 GB / 100 GB')
    expect(wrapper.get('[data-legal-links]').classes()).toContain('border-t')
    expect(wrapper.get('[data-brand-link]').attributes('href')).toBe('/')
  })

  it('moves between the pages', async () => {
    const { wrapper } = await mountWorkspace()
    await wrapper.get('[data-nav="/trash"]').trigger('click')
    await vi.waitFor(() => expect(wrapper.find('[data-page="trash"]').exists()).toBe(true), { timeout: 5000 })
    expect(router.currentRoute.value.path).toBe('/trash')
    expect(wrapper.get('[data-nav="/trash"]').attributes('aria-current')).toBe('page')
    expect(wrapper.get('[data-nav="/files"]').attributes('aria-current')).toBeUndefined()
  })

  it('shows the version after the edition only when the program reports one, and the quick check always', async () => {
    const { wrapper } = await mountWorkspace()
    expect(wrapper.find('[data-app-version]').exists()).toBe(false)
    expect(wrapper.get('[data-badge-row]').text()).toBe('通用版·更新')
    installFakeBridge(window, { answers: { 'plugin:app|version': '0.4.0' } })
    const { startUpdater } = await import('../src/updater')
    startUpdater('https://127.0.0.1:9/v1', 'cn')
    await flushPromises()
    expect(wrapper.get('[data-badge-row]').text()).toBe('通用版·v0.4.0·更新')
  })

  it('opens the settings on the General tab every time', async () => {
    installFakeBridge(window)
    await mountWorkspace()
    await openSettings()
    expect(inDialog('[data-settings-heading]')!.textContent).toBe('通用设置')
    const describedBy = dialog()!.getAttribute('aria-describedby')!
    expect(document.getElementById(describedBy)!.textContent).toBe('管理云盘的界面偏好与当前账号。')
    expect(inDialog('[data-close-setting]')).not.toBeNull()
    await chooseTab('account')
    expect(inDialog('[data-settings-heading]')!.textContent).toBe('账号设置')
    expect(inDialog('[data-settings-nickname]')!.textContent).toBe('测试用户')
    await click(inDialog('[aria-label="关闭"]'))
    expect(dialog()).toBeNull()
    await openSettings()
    expect(inDialog('[data-settings-heading]')!.textContent).toBe('通用设置')
  })

  it('changes the language from the settings', async () => {
    await mountWorkspace()
    await openSettings()
    expect(inDialog('[data-close-setting]')).toBeNull() // not in the desktop program
    await click(inDialog('[data-locale="en"]'))
    expect(inDialog('[data-settings-heading]')!.textContent).toBe('General settings')
    expect(localStorage.getItem('ts.locale')).toBe('en')
    expect(wrapper!.get('[data-nav="/files"]').text()).toBe('My files')
  })

  it('signs out: closes the settings, waits for the sign-out and returns home', async () => {
    const { session } = await mountWorkspace()
    let finish!: () => void
    session.logout.mockImplementation(
      () =>
        new Promise<void>(
          (resolve) =>
            (finish = () => {
              session.user.value = null
              resolve()
            }),
        ),
    )
    await openSettings()
    await chooseTab('account')
    await click(inDialog('[data-action="logout"]'))
    expect(dialog()).toBeNull()
    expect(router.currentRoute.value.path).toBe('/files')
    finish()
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/'), { timeout: 5000 })
  })

  it('switches accounts and stays open on the new account', async () => {
    const { session } = await mountWorkspace()
    session.switchAccount.mockImplementation(async () => {
      session.user.value = { nickname: '第二测试用户' }
    })
    await openSettings()
    await chooseTab('account')
    await click(inDialog('[data-action="switch-account"]'))
    const confirm = document.querySelector('[role="dialog"]:not([data-settings-dialog])')!
    expect(confirm.textContent).toContain('将退出当前云盘账号，并前往 Quillmere 登录其他账号。')
    expect(confirm.querySelector('[data-action="cancel"]')).toBeNull()
    await click(confirm.querySelector('[data-action="confirm"]'))
    expect(session.switchAccount).toHaveBeenCalledTimes(1)
    expect(inDialog('[data-settings-nickname]')!.textContent).toBe('第二测试用户')
    expect(wrapper!.get('[data-nickname]').text()).toBe('第二测试用户')
    expect(router.currentRoute.value.path).toBe('/files')
  })

  it('a failed switch shows the error, closes the settings and returns home when signed out', async () => {
    const { session } = await mountWorkspace()
    const failure = new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED')
    session.switchAccount.mockImplementation(async () => {
      session.user.value = null
      throw failure
    })
    await openSettings()
    await chooseTab('account')
    await click(inDialog('[data-action="switch-account"]'))
    await click(document.querySelector('[role="dialog"]:not([data-settings-dialog]) [data-action="confirm"]'))
    expect(reporter.reportError).toHaveBeenCalledWith(failure, { source: 'feature:account-switch' })
    expect(toastManager.add).toHaveBeenCalledWith({ status: 'error', title: '切换账号失败', description: '你已取消 Quillmere 授权，未登录 Tessaro。' })
    expect(dialog()).toBeNull()
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/'), { timeout: 5000 })
  })
})
