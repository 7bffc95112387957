import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createHoverPreview, type HoverWindow } from '../src/files/hoverPreview'

/** A window whose pointer moves and scrolls the test sends. */
function fakeWindow(): HoverWindow & { move(x: number, y: number): void; scroll(): void; listeners: Map<string, Set<(e: Event) => void>> } {
  const listeners = new Map<string, Set<(e: Event) => void>>()
  return {
    innerWidth: 1280,
    innerHeight: 800,
    listeners,
    addEventListener: (type, listener) => {
      if (!listeners.has(type)) listeners.set(type, new Set())
      listeners.get(type)!.add(listener)
    },
    removeEventListener: (type, listener) => void listeners.get(type)?.delete(listener),
    getComputedStyle: () => ({ paddingRight: '16px' }),
    move(x, y) {
      for (const listener of listeners.get('pointermove') ?? []) listener({ clientX: x, clientY: y } as unknown as Event)
    },
    scroll() {
      for (const listener of listeners.get('scroll') ?? []) listener(new Event('scroll'))
    },
  }
}

/** A list row: the anchor from x 100 to 900, y 300 to 340; its zone ends at x 600. */
function rowElements() {
  const anchor = document.createElement('div')
  anchor.setAttribute('data-ts-preview-anchor', '')
  const name = document.createElement('span')
  const zoneEnd = document.createElement('span')
  zoneEnd.setAttribute('data-ts-preview-zone-end', '')
  anchor.append(name, zoneEnd)
  const box = (left: number, right: number) => () => ({ left, right, top: 300, bottom: 340, width: right - left, height: 40 }) as DOMRect
  anchor.getBoundingClientRect = box(100, 900)
  zoneEnd.getBoundingClientRect = box(500, 600)
  return { anchor, name }
}

const picture = { list: { url: 'l.webp', width: 96, height: 96 }, preview: { url: 'p.webp', width: 400, height: 300 } }
const node = (id = 'n1', preview: unknown = picture) => ({ id, name: `${id}.jpg`, preview })

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('hover preview', () => {
  it('shows the box after 250 ms in the zone, sized and placed beside the row', async () => {
    const win = fakeWindow()
    const hover = createHoverPreview(win)
    const { name } = rowElements()
    hover.schedule({ currentTarget: name, clientX: 200, clientY: 320 }, node())
    await vi.advanceTimersByTimeAsync(249)
    expect(hover.shown.value).toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(hover.shown.value).toMatchObject({ node: { id: 'n1' }, media: { src: 'p.webp' }, width: 320, mediaHeight: 240, left: 900 - 16 - 320 })
  })

  it('does not show when the pointer has left the zone before the timer fires', async () => {
    const win = fakeWindow()
    const hover = createHoverPreview(win)
    hover.schedule({ currentTarget: rowElements().name, clientX: 200, clientY: 320 }, node())
    win.move(700, 320)
    await vi.advanceTimersByTimeAsync(400)
    expect(hover.shown.value).toBeNull()
  })

  it('keeps the box when the pointer leaves the zone and comes back within 120 ms, hides it after', async () => {
    const win = fakeWindow()
    const hover = createHoverPreview(win)
    hover.schedule({ currentTarget: rowElements().name, clientX: 200, clientY: 320 }, node())
    await vi.advanceTimersByTimeAsync(250)
    win.move(700, 320)
    await vi.advanceTimersByTimeAsync(100)
    win.move(300, 320)
    await vi.advanceTimersByTimeAsync(200)
    expect(hover.shown.value).not.toBeNull()
    win.move(700, 320)
    await vi.advanceTimersByTimeAsync(120)
    expect(hover.shown.value).toBeNull()
    // Still following: back in the zone shows it again.
    win.move(300, 320)
    await vi.advanceTimersByTimeAsync(250)
    expect(hover.shown.value).not.toBeNull()
  })

  it('clears 120 ms after the pointer leaves the row, and at once on a scroll', async () => {
    const win = fakeWindow()
    const hover = createHoverPreview(win)
    const { name } = rowElements()
    hover.schedule({ currentTarget: name, clientX: 200, clientY: 320 }, node())
    await vi.advanceTimersByTimeAsync(250)
    hover.dismiss()
    await vi.advanceTimersByTimeAsync(119)
    expect(hover.shown.value).not.toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(hover.shown.value).toBeNull()
    expect(win.listeners.get('pointermove')?.size).toBe(0)

    hover.schedule({ currentTarget: name, clientX: 200, clientY: 320 }, node())
    await vi.advanceTimersByTimeAsync(250)
    win.scroll()
    expect(hover.shown.value).toBeNull()
    expect(win.listeners.get('scroll')?.size).toBe(0)
  })

  it('gives a node without any preview address no box and forgets the row before', async () => {
    const win = fakeWindow()
    const hover = createHoverPreview(win)
    const { name } = rowElements()
    hover.schedule({ currentTarget: name, clientX: 200, clientY: 320 }, node('a'))
    await vi.advanceTimersByTimeAsync(250)
    hover.schedule({ currentTarget: name, clientX: 200, clientY: 320 }, node('b', { v: 1, status: 'none' }))
    expect(hover.shown.value).toBeNull()
    await vi.advanceTimersByTimeAsync(500)
    expect(hover.shown.value).toBeNull()
  })
})
