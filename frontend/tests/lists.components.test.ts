import { afterEach, describe, expect, it } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { installI18n } from '../src/i18n'
import { TsFileThumb, TsListPanel, TsPagination } from '../src/lists'
import TsInput from '../src/components/TsInput.vue'

let wrapper: VueWrapper<any> | undefined
const global = () => ({ plugins: [installI18n('zh-CN')] })

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

describe('TsPagination', () => {
  it.each([0, 50])('is hidden with a total of %i (one page or none)', (total) => {
    wrapper = mount(TsPagination, { props: { page: 1, pageSize: 50, total }, global: global() })
    expect(wrapper.find('nav').exists()).toBe(false)
  })

  it('shows the total, the numbered pages with gaps and the current page', () => {
    wrapper = mount(TsPagination, { props: { page: 5, pageSize: 50, total: 480 }, global: global() })
    const nav = wrapper.get('nav')
    expect(nav.attributes('aria-label')).toBe('分页')
    const wide = wrapper.get('[data-layout="wide"]')
    expect(wide.get('[data-pagination-total]').text()).toBe('共 480 项')
    expect(wide.findAll('[data-page-button]').map((b) => b.text())).toEqual(['1', '4', '5', '6', '10'])
    expect(wide.text()).toContain('…')
    const current = wide.get('[aria-current="page"]')
    expect([current.text(), current.attributes('aria-label')]).toEqual(['5', '第 5 页'])
    expect(wrapper.get('[data-layout="narrow"]').text()).toContain('5 / 10')
  })

  it('disables previous on the first page and next on the last', async () => {
    wrapper = mount(TsPagination, { props: { page: 1, pageSize: 50, total: 120 }, global: global() })
    const step = (action: string) => wrapper!.get(`[data-layout="wide"] [data-action="${action}"]`)
    expect(step('previous').attributes('disabled')).toBeDefined()
    expect(step('previous').attributes('aria-label')).toBe('上一页')
    expect(step('next').attributes('disabled')).toBeUndefined()
    await wrapper.setProps({ page: 3 })
    expect(step('next').attributes('disabled')).toBeDefined()
    expect(step('next').attributes('aria-label')).toBe('下一页')
  })

  it('asks for another page, never for the current one', async () => {
    wrapper = mount(TsPagination, { props: { page: 2, pageSize: 50, total: 120 }, global: global() })
    await wrapper.get('[data-page-button="3"]').trigger('click')
    await wrapper.get('[data-page-button="2"]').trigger('click')
    await wrapper.get('[data-layout="wide"] [data-action="previous"]').trigger('click')
    expect(wrapper.emitted('update:page')).toEqual([[3], [1]])
  })
})

describe('TsListPanel', () => {
  it('shows the page pagination, or the cursor pagination in cursor mode', async () => {
    wrapper = mount(TsListPanel, {
      props: { page: 1, pageSize: 50, total: 120 },
      slots: { header: '<div data-head>head</div>', default: '<div data-row>row</div>' },
      global: global(),
    })
    expect(wrapper.find('[data-head]').exists()).toBe(true)
    expect(wrapper.find('[data-row]').exists()).toBe(true)
    expect(wrapper.find('[data-pagination]').exists()).toBe(true)
    await wrapper.get('[data-page-button="2"]').trigger('click')
    expect(wrapper.emitted('update:page')).toEqual([[2]])

    await wrapper.setProps({ cursor: true, canPrevious: false, canNext: false })
    expect(wrapper.find('[data-pagination]').exists()).toBe(false)
    expect(wrapper.find('[data-cursor-pagination]').exists()).toBe(false) // nowhere to go
    await wrapper.setProps({ canNext: true })
    const cursor = wrapper.get('[data-cursor-pagination]')
    expect(cursor.get('[data-action="previous"]').attributes('disabled')).toBeDefined()
    expect(cursor.text()).toContain('共 120 项')
    await cursor.get('[data-action="next"]').trigger('click')
    expect(wrapper.emitted('next')).toEqual([[]])
  })
})

describe('TsFileThumb', () => {
  it('shows the picture while it loads, the icon after a failure, and starts over for a new picture', async () => {
    wrapper = mount(TsFileThumb, { props: { type: 'FILE', name: 'a.png', mimeType: 'image/png', src: '/a.webp', width: 40, height: 30 }, global: global() })
    const img = wrapper.get('img')
    expect([img.attributes('loading'), img.attributes('decoding'), img.attributes('draggable'), img.attributes('width')]).toEqual(['lazy', 'async', 'false', '40'])
    expect(wrapper.find('[data-thumb-loading]').exists()).toBe(true)
    await img.trigger('error')
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.get('[data-file-icon]').attributes('data-file-icon')).toBe('image')
    expect(wrapper.find('[data-thumb-loading]').exists()).toBe(false)

    await wrapper.setProps({ src: '/b.webp' })
    expect(wrapper.get('img').attributes('src')).toBe('/b.webp')
    expect(wrapper.find('[data-thumb-loading]').exists()).toBe(true)
    await wrapper.get('img').trigger('load')
    expect(wrapper.find('[data-thumb-loading]').exists()).toBe(false)
  })

  it('shows the icon without a picture and the protected badge on request', () => {
    wrapper = mount(TsFileThumb, { props: { type: 'FOLDER', name: '相册', protected: true }, global: global() })
    expect(wrapper.find('img').exists()).toBe(false)
    expect(wrapper.get('[data-file-icon]').attributes('data-file-icon')).toBe('folder')
    const badge = wrapper.get('[data-protected-badge]')
    expect(badge.attributes('role')).toBe('img')
    expect(badge.attributes('title')).toBe('系统保护目录：不可改名、移动或删除，可分享')
    expect(badge.attributes('aria-label')).toBe(badge.attributes('title'))
  })
})

describe('TsInput', () => {
  it('toggles a password between hidden and shown', async () => {
    wrapper = mount(TsInput, { props: { type: 'password', modelValue: 'secret' }, attrs: { name: 'pw' }, global: global() })
    const input = wrapper.get('input')
    expect([input.attributes('type'), input.attributes('name')]).toEqual(['password', 'pw'])
    const toggle = wrapper.get('[data-action="toggle-password"]')
    expect([toggle.attributes('aria-label'), toggle.attributes('aria-pressed')]).toEqual(['显示密码', 'false'])
    await toggle.trigger('click')
    expect(input.attributes('type')).toBe('text')
    expect([toggle.attributes('aria-label'), toggle.attributes('aria-pressed')]).toEqual(['隐藏密码', 'true'])
    expect(wrapper.find('[data-action="clear"]').exists()).toBe(false)
  })

  it('clears a clearable value and puts the focus back into the field', async () => {
    wrapper = mount(TsInput, {
      props: { clearable: true, modelValue: '', 'onUpdate:modelValue': (value: string) => wrapper!.setProps({ modelValue: value }) },
      attachTo: document.body,
      global: global(),
    })
    expect(wrapper.find('[data-action="clear"]').exists()).toBe(false)
    await wrapper.get('input').setValue('报告')
    expect(wrapper.emitted('update:modelValue')).toEqual([['报告']])
    const clear = wrapper.get('[data-action="clear"]')
    expect(clear.attributes('aria-label')).toBe('清除输入')
    await clear.trigger('click')
    await nextTick()
    expect(wrapper.emitted('update:modelValue')!.at(-1)).toEqual([''])
    expect(document.activeElement).toBe(wrapper.get('input').element)
    expect(wrapper.find('[data-action="clear"]').exists()).toBe(false)
  })

  it('exposes focus()', () => {
    wrapper = mount(TsInput, { attachTo: document.body, global: global() })
    ;(wrapper.vm as unknown as { focus(): void }).focus()
    expect(document.activeElement).toBe(wrapper.get('input').element)
  })
})
