import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import TsDialog from '../src/components/TsDialog.vue'
import { installI18n } from '../src/i18n'

let wrapper: VueWrapper<any> | undefined

async function open(props: Record<string, unknown>) {
  wrapper = mount(TsDialog, {
    props: { open: true, 'onUpdate:open': (value: boolean) => wrapper!.setProps({ open: value }), ...props } as Record<string, unknown> as never,
    slots: { default: '<p data-body>body</p>' },
    global: { plugins: [installI18n('zh-CN')] },
    attachTo: document.body,
  })
  await flushPromises()
  await nextTick()
  return wrapper
}

const dialog = () => document.querySelector('[role="dialog"]') as HTMLElement | null
const button = (action: string) => dialog()?.querySelector(`[data-action="${action}"]`) as HTMLButtonElement | null

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

describe('TsDialog', () => {
  it('gives assistive technology the title as description when none is given', async () => {
    await open({ title: '删除文件' })
    const describedBy = dialog()!.getAttribute('aria-describedby')!
    expect(document.getElementById(describedBy)?.textContent?.trim()).toBe('删除文件')
  })

  it('uses the given description and the default button texts', async () => {
    await open({ title: '删除文件', description: '第一行\n第二行' })
    const describedBy = dialog()!.getAttribute('aria-describedby')!
    expect(document.getElementById(describedBy)?.textContent).toContain('第一行\n第二行')
    expect(button('confirm')!.textContent?.trim()).toBe('确定')
    expect(button('cancel')!.textContent?.trim()).toBe('取消')
    expect(dialog()!.querySelector('[data-body]')).not.toBeNull()
  })

  it('emits "confirm" without closing itself', async () => {
    const w = await open({ title: 't' })
    button('confirm')!.click()
    await flushPromises()
    expect(w.emitted('confirm')).toHaveLength(1)
    expect(w.emitted('update:open')).toBeUndefined()
    expect(dialog()).not.toBeNull()
  })

  it('closes and emits "cancel" from the cancel button', async () => {
    const w = await open({ title: 't' })
    button('cancel')!.click()
    await flushPromises()
    expect(w.emitted('cancel')).toHaveLength(1)
    expect(w.emitted('update:open')).toEqual([[false]])
  })

  it('hides the cancel button, disables and colours the confirm button on request', async () => {
    await open({ title: 't', hideCancel: true, danger: true, confirmDisabled: true, confirmText: '清空' })
    expect(button('cancel')).toBeNull()
    expect(button('confirm')!.disabled).toBe(true)
    expect(button('confirm')!.textContent?.trim()).toBe('清空')
    expect(button('confirm')!.className).toContain('from-ts-danger')
  })

  it('renders into the application root when it exists', async () => {
    const root = document.createElement('div')
    root.id = 'app'
    document.body.appendChild(root)
    await open({ title: 't' })
    expect(root.contains(dialog())).toBe(true)
  })
})
