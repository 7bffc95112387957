import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { installI18n } from '../src/i18n'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'
import CloseBehaviorSetting from '../src/closeFlow/CloseBehaviorSetting.vue'
import { toastManager } from '../src/components/toast'
import * as reporter from '../src/telemetry/reporter'

let wrapper: VueWrapper<any> | undefined

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(reporter, 'reportError').mockImplementation(() => {})
  vi.spyOn(toastManager, 'add')
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  delete window.__TESSARO__
  vi.restoreAllMocks()
})

async function mountSetting() {
  wrapper = mount(CloseBehaviorSetting, { global: { plugins: [installI18n('zh-CN')] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

const option = (value: string) => wrapper!.get(`[data-close-option="${value}"]`)
const checked = () => wrapper!.find('[data-state="checked"]').attributes('data-close-option')

describe('CloseBehaviorSetting', () => {
  it('selects "tray" when nothing is stored, and storing it again does nothing', async () => {
    const fake = installFakeBridge(window)
    await mountSetting()
    expect(checked()).toBe('tray')
    expect(wrapper!.text()).toContain('关闭应用去向')
    expect(wrapper!.text()).toContain('隐藏窗口并保留托盘图标，可随时重新打开。')
    await option('tray').trigger('click')
    await flushPromises()
    expect(fake.callsOf('set_close_preference')).toEqual([])
  })

  it('shows the stored choice and stores a new one', async () => {
    localStorage.setItem('__tessaro_fake__.window_close_action', 'exit')
    const fake = installFakeBridge(window)
    await mountSetting()
    expect(checked()).toBe('exit')
    await option('tray').trigger('click')
    expect(checked()).toBe('tray') // at once
    await flushPromises()
    expect(fake.callsOf('set_close_preference').map((c) => c.args)).toEqual([{ action: 'tray' }])
    expect(localStorage.getItem('__tessaro_fake__.window_close_action')).toBe('tray')
  })

  it('puts the old choice back when storing fails', async () => {
    installFakeBridge(window, { rejections: { set_close_preference: '本地数据库错误' } })
    await mountSetting()
    await option('exit').trigger('click')
    await flushPromises()
    expect(checked()).toBe('tray')
    expect(reporter.reportError).toHaveBeenCalledWith('本地数据库错误', { source: 'feature:close-setting-save' })
    expect(toastManager.add).toHaveBeenCalledWith({ status: 'error', title: '保存关闭设置失败，请重试' })
  })

  it('leaves the options disabled when the stored choice cannot be read', async () => {
    const fake = installFakeBridge(window, { rejections: { close_preference: '本地数据库错误' } })
    await mountSetting()
    expect(reporter.reportError).toHaveBeenCalledWith('本地数据库错误', { source: 'feature:close-setting-read' })
    expect(toastManager.add).toHaveBeenCalledWith({ status: 'error', title: '保存关闭设置失败，请重试' })
    expect(option('exit').attributes('data-disabled')).toBeDefined()
    await option('exit').trigger('click')
    await flushPromises()
    expect(fake.callsOf('set_close_preference')).toEqual([])
  })
})
