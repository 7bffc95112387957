import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { computed, defineComponent, h, shallowRef } from 'vue'
import { createMemoryHistory, RouterView } from 'vue-router'
import { installI18n } from '../src/i18n'
import { createAppRouter } from '../src/router'
import { emptyQuota, SESSION_KEY, type Session } from '../src/session'
import { createWebTransfer, TRANSFER_KEY } from '../src/transfer'
import TsVideoBackdrop from '../src/home/TsVideoBackdrop.vue'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'
import { PRELOAD_TIMEOUT_MS, preloadRoutePages } from './support/routePages'

let wrapper: VueWrapper<any> | undefined
let play: ReturnType<typeof vi.fn>
let pause: ReturnType<typeof vi.fn>
let visibility: DocumentVisibilityState = 'visible'

beforeEach(() => {
  visibility = 'visible'
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility)
  play = vi.fn(() => Promise.resolve())
  pause = vi.fn()
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(play as never)
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(pause as never)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  delete window.__TESSARO__
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

function setVisibility(state: DocumentVisibilityState) {
  visibility = state
  document.dispatchEvent(new Event('visibilitychange'))
}

// The route pages load lazily; their first compilation is not what these tests time.
beforeAll(preloadRoutePages, PRELOAD_TIMEOUT_MS)

describe('TsVideoBackdrop', () => {
  async function mountBackdrop(props: Record<string, unknown> = {}) {
    wrapper = mount(TsVideoBackdrop, { props: { src: '/assets/hero.mp4', poster: '/assets/hero-poster.jpg', ...props }, attachTo: document.body })
    await flushPromises()
    return wrapper
  }

  it('shows the poster, then a muted, looping, unfocusable video that appears once it plays', async () => {
    const w = await mountBackdrop()
    expect(w.get('[data-poster]').attributes()).toMatchObject({ src: '/assets/hero-poster.jpg', decoding: 'async', alt: '' })
    const video = w.get('video')
    const element = video.element as HTMLVideoElement
    expect(element.muted).toBe(true)
    expect(video.attributes()).toMatchObject({ src: '/assets/hero.mp4', preload: 'metadata', tabindex: '-1' })
    expect(['autoplay', 'loop', 'playsinline', 'disablepictureinpicture'].every((name) => video.attributes(name) !== undefined)).toBe(true)
    expect(play).toHaveBeenCalledTimes(1)
    expect(video.classes()).toContain('opacity-0')
    await video.trigger('playing')
    expect(video.classes()).toContain('opacity-100')
    expect(w.find('.ts-video-scrim').exists()).toBe(true)
    // Faded in, the video covers the poster, which is no longer drawn; an error later brings the poster back.
    expect(w.get('[data-poster]').classes()).not.toContain('invisible')
    await video.trigger('transitionend', { propertyName: 'opacity' })
    expect(w.get('[data-poster]').classes()).toContain('invisible')
    await video.trigger('error')
    expect(w.find('video').exists()).toBe(false)
    expect(w.get('[data-poster]').classes()).not.toContain('invisible')
  })

  it('plays from the program’s media address on the desktop', async () => {
    installFakeBridge(window)
    const w = await mountBackdrop()
    expect(w.get('video').attributes('src')).toBe(`${location.origin}/__media__/asset/assets/hero.mp4`)
  })

  it('pauses while the document is hidden and plays again when it shows', async () => {
    const w = await mountBackdrop({ scrim: false })
    expect(w.find('.ts-video-scrim').exists()).toBe(false)
    setVisibility('hidden')
    await flushPromises()
    expect(pause).toHaveBeenCalledTimes(1)
    setVisibility('visible')
    await flushPromises()
    expect(play).toHaveBeenCalledTimes(2)
  })

  it('stays invisible when playing is refused, and drops the video for good after an error', async () => {
    play.mockImplementation(() => Promise.reject(new DOMException('not allowed', 'NotAllowedError')))
    const w = await mountBackdrop()
    expect(w.get('video').classes()).toContain('opacity-0')
    await w.get('video').trigger('error')
    expect(w.find('video').exists()).toBe(false)
    expect(w.find('[data-poster]').exists()).toBe(true)
    setVisibility('hidden')
    setVisibility('visible')
    await flushPromises()
    expect(w.find('video').exists()).toBe(false)
  })
})

describe('TsVideoBackdrop and the machine', () => {
  function reducedMotion(initially: boolean) {
    const listeners = new Set<(event: MediaQueryListEvent) => void>()
    const query = {
      matches: initially,
      addEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => listeners.add(listener),
      removeEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => listeners.delete(listener),
    }
    vi.spyOn(window, 'matchMedia').mockImplementation((text: string) => {
      expect(text).toBe('(prefers-reduced-motion: reduce)')
      return query as unknown as MediaQueryList
    })
    return {
      listeners,
      set(matches: boolean) {
        query.matches = matches
        for (const listener of listeners) listener({ matches } as MediaQueryListEvent)
      },
    }
  }

  it('shows the poster alone to a user who asked for less motion, and follows a change of that wish', async () => {
    const motion = reducedMotion(true)
    const load = vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
    wrapper = mount(TsVideoBackdrop, { props: { src: '/assets/hero.mp4', poster: '/assets/hero-poster.jpg' }, attachTo: document.body })
    await flushPromises()
    expect(wrapper.find('[data-poster]').exists()).toBe(true)
    expect(wrapper.find('video').exists()).toBe(false)
    expect(play).not.toHaveBeenCalled()

    motion.set(false)
    await flushPromises()
    const element = wrapper.get('video').element as HTMLVideoElement
    expect(play).toHaveBeenCalledTimes(1)
    await wrapper.get('video').trigger('playing')

    // Asked again while it plays: the video goes and lets go of its media.
    motion.set(true)
    await flushPromises()
    expect(wrapper.find('video').exists()).toBe(false)
    expect(pause).toHaveBeenCalled()
    expect(element.hasAttribute('src')).toBe(false)
    expect(load).toHaveBeenCalledTimes(1)
    wrapper.unmount()
    wrapper = undefined
    expect(motion.listeners.size).toBe(0)
  })

  it('stops the video and lets go of its media when the page is left', async () => {
    reducedMotion(false)
    const load = vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {})
    wrapper = mount(TsVideoBackdrop, { props: { src: '/assets/hero.mp4' }, attachTo: document.body })
    await flushPromises()
    const element = wrapper.get('video').element as HTMLVideoElement
    expect(element.getAttribute('src')).toBe('/assets/hero.mp4')
    wrapper.unmount()
    wrapper = undefined
    expect(pause).toHaveBeenCalledTimes(1)
    expect(element.hasAttribute('src')).toBe(false)
    expect(load).toHaveBeenCalledTimes(1)
  })
})

describe('HomePage', () => {
  function fakeSession(signedIn: boolean) {
    const user = shallowRef(signedIn ? { nickname: '测试用户' } : null)
    const session = {
      user,
      quota: shallowRef(emptyQuota()),
      isLoggedIn: computed(() => user.value !== null),
      accountSession: shallowRef(null),
      serviceUnreachable: shallowRef(false),
      restore: vi.fn(async () => {}),
      // Signed out, the prompt would open; the action runs after a successful sign-in.
      requireLogin: vi.fn(async (action: () => void) => {
        if (user.value) action()
      }),
      onFilesChanged: vi.fn(() => () => {}),
      api: { files: { list: vi.fn(async () => ({ items: [], total: 0 })) }, shares: { current: vi.fn(async () => ({ items: [] })) } },
    }
    return session
  }

  async function mountHome(session: ReturnType<typeof fakeSession>) {
    const router = createAppRouter(session as unknown as Session, createMemoryHistory())
    await router.push('/')
    const Root = defineComponent({ render: () => h(RouterView) })
    wrapper = mount(Root, {
      global: { plugins: [installI18n('zh-CN'), router], provide: { [SESSION_KEY as symbol]: session, [TRANSFER_KEY as symbol]: createWebTransfer() } },
      attachTo: document.body,
    })
    await router.isReady()
    await flushPromises()
    return { router, wrapper }
  }

  it('with a kept session the service could not check, says so instead of looking signed out', async () => {
    const session = fakeSession(false)
    const { wrapper } = await mountHome(session)
    expect(wrapper.find('[data-service-unreachable]').exists()).toBe(false)
    session.serviceUnreachable.value = true
    await flushPromises()
    expect(wrapper.get('[data-service-unreachable]').text()).toBe('暂时连不上云盘服务，登录状态已保留，连接恢复后会自动继续')
  })

  it('shows the pitch and the four feature cards in order', async () => {
    const { wrapper } = await mountHome(fakeSession(false))
    expect(wrapper.get('[data-home-title]').text()).toBe('你的专属影视云盘，安心存 流畅播')
    expect(wrapper.findAll('[data-feature]').map((card) => card.attributes('data-feature'))).toEqual(['quality', 'playback', 'speed', 'review'])
    const review = wrapper.get('[data-feature="review"]')
    expect(review.get('[data-feature-badge]').text()).toBe('即将上线')
    expect(review.get('p').attributes('title')).toBe('图片/视频标注批注，协同审片精准到分秒帧')
    expect(wrapper.findAll('[data-feature-badge]')).toHaveLength(1)
    expect(wrapper.get('[data-action="enter"]').text()).toBe('进入我的文件')
    expect(wrapper.find('[data-legal-links]').exists()).toBe(true)
    expect(wrapper.find('[data-video-backdrop] video').exists()).toBe(true)
  })

  it('enters the workspace at once when signed in', async () => {
    const session = fakeSession(true)
    const { router, wrapper } = await mountHome(session)
    await wrapper.get('[data-action="enter"]').trigger('click')
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/files'), { timeout: 5000 })
    expect(session.requireLogin).toHaveBeenCalledWith(expect.any(Function), '/files')
  })

  it('asks for sign-in when signed out and opens the files after it', async () => {
    const session = fakeSession(false)
    const { router, wrapper } = await mountHome(session)
    await wrapper.get('[data-action="enter"]').trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/')
    const [afterSignIn, returnTo] = session.requireLogin.mock.calls[0] as unknown as [() => void, string]
    expect(returnTo).toBe('/files')
    session.user.value = { nickname: '测试用户' }
    afterSignIn()
    await vi.waitFor(() => expect(router.currentRoute.value.path).toBe('/files'), { timeout: 5000 })
  })
})
