import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import TsToaster from '../src/components/TsToaster.vue'
import { toastDuration, toastManager } from '../src/components/toast'
import { installI18n } from '../src/i18n'

let wrapper: VueWrapper | undefined

function mountToaster() {
  wrapper = mount(TsToaster, { global: { plugins: [installI18n('zh-CN')] }, attachTo: document.body })
  return wrapper
}

async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms)
  await nextTick()
}

function shownTitles(): string[] {
  return [...document.querySelectorAll('.ts-toast')]
    .filter((el) => el.getAttribute('data-state') === 'open')
    .map((el) => el.querySelector('[data-toast-title]')?.textContent?.trim() ?? '')
}

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  toastManager.close()
  wrapper?.unmount()
  wrapper = undefined
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('toastDuration', () => {
  it.each([
    ['loading', 0],
    ['success', 5000],
    ['error', 8000],
    ['info', 5000],
    [undefined, 5000],
    ['anything', 5000],
  ])('%s lasts %i ms', (status, ms) => expect(toastDuration(status)).toBe(ms))
})

describe('toast region', () => {
  it('shows toasts added before it was mounted once it mounts', async () => {
    toastManager.add({ title: 'early one', status: 'info' })
    toastManager.add({ title: 'early two', status: 'success' })
    mountToaster()
    await settle()
    expect(shownTitles().sort()).toEqual(['early one', 'early two'])
  })

  it('closes each toast after the time of its status; loading stays until closed by id', async () => {
    mountToaster()
    await settle()
    const loading = toastManager.add({ title: 'loading', status: 'loading' })
    toastManager.add({ title: 'plain' })
    toastManager.add({ title: 'success', status: 'success' })
    toastManager.add({ title: 'error', status: 'error' })
    await settle()
    expect(shownTitles().sort()).toEqual(['error', 'loading', 'plain', 'success'])

    await settle(4900)
    expect(shownTitles().sort()).toEqual(['error', 'loading', 'plain', 'success'])
    await settle(200)
    expect(shownTitles().sort()).toEqual(['error', 'loading'])
    await settle(3000)
    expect(shownTitles()).toEqual(['loading'])
    await settle(60_000)
    expect(shownTitles()).toEqual(['loading'])

    toastManager.close(loading)
    await settle(1000)
    expect(shownTitles()).toEqual([])
  })

  it('keeps both lines of a two-line description and labels the region and close button', async () => {
    mountToaster()
    await settle()
    toastManager.add({ title: 'failed', description: 'line one\nline two', status: 'error' })
    await settle()
    const toast = document.querySelector('.ts-toast')!
    const description = toast.querySelector('[data-toast-description]')!
    expect(description.textContent).toContain('line one\nline two')
    expect(description.className).toContain('whitespace-pre-line')
    expect(toast.getAttribute('data-status')).toBe('error')
    expect(toast.querySelector('button[aria-label="关闭通知"]')).not.toBeNull()
    expect(document.querySelector('[aria-label^="通知"]')).not.toBeNull()
  })

  it('closes a toast from its close button', async () => {
    mountToaster()
    await settle()
    toastManager.add({ title: 'dismiss me', status: 'loading' })
    await settle()
    ;(document.querySelector('button[aria-label="关闭通知"]') as HTMLButtonElement).click()
    await settle(1000)
    expect(shownTitles()).toEqual([])
  })
})
