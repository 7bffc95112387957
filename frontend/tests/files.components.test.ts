import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { h, nextTick } from 'vue'
import { installI18n } from '../src/i18n'
import { playingClip } from '../src/files/clipPlayback'
import TsFileTile from '../src/files/TsFileTile.vue'
import TsNameTooltip from '../src/files/TsNameTooltip.vue'
import TsNodeMenu from '../src/files/TsNodeMenu.vue'

const wrappers: VueWrapper<any>[] = []
const global = () => ({ plugins: [installI18n('zh-CN')] })
function track<T extends VueWrapper<any>>(wrapper: T): T {
  wrappers.push(wrapper)
  return wrapper
}

let play: ReturnType<typeof vi.spyOn>
let pause: ReturnType<typeof vi.spyOn>
beforeEach(() => {
  play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve())
  pause = vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {})
})
afterEach(() => {
  for (const wrapper of wrappers.splice(0)) wrapper.unmount()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

describe('TsNodeMenu', () => {
  async function openMenu(item: Record<string, unknown>, props: Record<string, unknown> = {}) {
    const wrapper = track(
      mount(TsNodeMenu, {
        props: { item: { id: 'n', name: 'n', ...item } as any, ...props },
        slots: { default: () => h('button', { type: 'button', 'data-trigger': '' }, 'more') },
        attachTo: document.body,
        global: global(),
      }),
    )
    const trigger = wrapper.find('[data-trigger]')
    if (trigger.exists()) {
      await trigger.trigger('keydown', { key: 'Enter' })
      await nextTick()
    }
    return wrapper
  }
  const items = () => [...document.querySelectorAll('[data-menu-item]')].map((el) => [el.getAttribute('data-menu-item'), el.textContent?.trim()])

  it('offers every item of a file in order, the delete item last', async () => {
    await openMenu({ type: 'FILE' })
    expect(items()).toEqual([
      ['share', '分享'],
      ['copyLink', '复制链接'],
      ['rename', '重命名'],
      ['move', '移动到'],
      ['delete', '删除'],
    ])
  })

  it('offers a protected folder share only, even with copy link not hidden', async () => {
    await openMenu({ type: 'FOLDER', protectedRole: 'system' })
    expect(items()).toEqual([['share', '分享']])
  })

  it('renders nothing, not even the trigger, when no item is left', async () => {
    const wrapper = await openMenu({ type: 'FOLDER', protectedRole: 'system' }, { hide: ['share'] })
    expect(wrapper.find('[data-trigger]').exists()).toBe(false)
  })

  it('emits the chosen item with the node', async () => {
    const wrapper = await openMenu({ type: 'FILE' }, { hide: ['share', 'copyLink'] })
    ;(document.querySelector('[data-menu-item="rename"]') as HTMLElement).click()
    await nextTick()
    expect(wrapper.emitted('rename')).toEqual([[{ id: 'n', name: 'n', type: 'FILE' }]])
  })
})

describe('TsFileTile', () => {
  const video = { type: 'FILE', name: 'a.mp4', mimeType: 'video/mp4', src: 'poster.webp', video: true, clip: 'clip.mp4' }

  it('shows a video poster with a play badge, and the clip once playing', async () => {
    const wrapper = track(mount(TsFileTile, { props: video, global: global() }))
    expect(wrapper.get('[data-file-tile]').attributes('data-showing')).toBe('image')
    expect(wrapper.find('[data-tile-play-badge]').exists()).toBe(true)
    expect(wrapper.find('[data-tile-loading]').exists()).toBe(true)
    await wrapper.get('[data-tile-image]').trigger('load')
    expect(wrapper.find('[data-tile-loading]').exists()).toBe(false)

    await wrapper.setProps({ playing: true })
    const clip = wrapper.get('[data-tile-clip]')
    expect(clip.attributes('src')).toBe('clip.mp4')
    expect(clip.attributes('poster')).toBe('poster.webp')
    expect((clip.element as HTMLVideoElement).muted).toBe(true)
    expect(play).toHaveBeenCalledTimes(1)
    expect(playingClip()).toBe(clip.element)
  })

  it('falls back to the poster when the clip fails, and tries a new clip again', async () => {
    const wrapper = track(mount(TsFileTile, { props: { ...video, playing: true }, global: global() }))
    await wrapper.get('[data-tile-clip]').trigger('error')
    expect(wrapper.get('[data-file-tile]').attributes('data-showing')).toBe('image')
    expect(playingClip()).toBeNull()
    await wrapper.setProps({ clip: 'other.mp4' })
    expect(wrapper.get('[data-tile-clip]').attributes('src')).toBe('other.mp4')
  })

  it('plays one clip at a time: a second tile pauses the first', async () => {
    const first = track(mount(TsFileTile, { props: { ...video, playing: true }, global: global() }))
    await nextTick()
    const firstVideo = first.get('[data-tile-clip]').element
    expect(playingClip()).toBe(firstVideo)
    pause.mockClear()
    const second = track(mount(TsFileTile, { props: { ...video, clip: 'b.mp4', playing: true }, global: global() }))
    await nextTick()
    expect(pause.mock.contexts).toContain(firstVideo)
    expect(playingClip()).toBe(second.get('[data-tile-clip]').element)
    second.unmount()
    expect(playingClip()).toBeNull()
  })

  it('shows the icon without a picture and after a failed one, and the protected badge', async () => {
    const wrapper = track(mount(TsFileTile, { props: { type: 'FOLDER', name: 'Sys', protected: true }, global: global() }))
    expect(wrapper.get('[data-file-tile]').attributes('data-showing')).toBe('icon')
    expect(wrapper.find('[data-protected-badge]').exists()).toBe(true)
    const picture = track(mount(TsFileTile, { props: { type: 'FILE', name: 'a.jpg', src: 'a.webp' }, global: global() }))
    await picture.get('[data-tile-image]').trigger('error')
    expect(picture.get('[data-file-tile]').attributes('data-showing')).toBe('icon')
    await picture.setProps({ src: 'b.webp' })
    expect(picture.get('[data-file-tile]').attributes('data-showing')).toBe('image')
  })
})

describe('TsNameTooltip', () => {
  function mountTooltip(cutOff: boolean, props: Record<string, unknown> = {}) {
    const wrapper = track(mount(TsNameTooltip, { props: { name: 'a rather long name.mp4', meta: '/x/y', ...props }, attachTo: document.body }))
    const line = wrapper.get('[data-name-line]').element
    Object.defineProperty(line, 'scrollWidth', { value: cutOff ? 400 : 100 })
    Object.defineProperty(line, 'clientWidth', { value: 100 })
    return wrapper
  }

  it('shows no tooltip for a name that fits', async () => {
    const wrapper = mountTooltip(false)
    await wrapper.get('span').trigger('mouseenter')
    expect(document.querySelector('[role="tooltip"]')).toBeNull()
  })

  it('shows the whole name and meta under a cut-off name, described by the trigger, until the pointer leaves', async () => {
    const wrapper = mountTooltip(true, { as: 'button' })
    const trigger = wrapper.get('button')
    await trigger.trigger('mouseenter')
    const tooltip = document.querySelector('[role="tooltip"]')!
    expect(tooltip.id).toMatch(/^ts-name-[0-9a-z]+$/)
    expect(trigger.attributes('aria-describedby')).toBe(tooltip.id)
    expect(tooltip.textContent).toContain('a rather long name.mp4')
    expect(tooltip.textContent).toContain('/x/y')
    await trigger.trigger('mouseleave')
    expect(document.querySelector('[role="tooltip"]')).toBeNull()
  })

  it('stays quiet when disabled', async () => {
    const wrapper = mountTooltip(true, { disabled: true })
    await wrapper.get('span').trigger('focus')
    expect(document.querySelector('[role="tooltip"]')).toBeNull()
  })
})
