import { beforeAll, describe, expect, it } from 'vitest'
import { isBlockedShortcut, isEditableTarget, lockDownWebview } from '../src/frame/lockdown'

beforeAll(() => lockDownWebview(window))

type Mods = { ctrl?: boolean; meta?: boolean; shift?: boolean }

function press(key: string, mods: Mods = {}) {
  const event = new KeyboardEvent('keydown', { key, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, shiftKey: !!mods.shift, bubbles: true, cancelable: true })
  document.body.dispatchEvent(event)
  return event.defaultPrevented
}

describe('keyboard shortcuts', () => {
  it.each<[string, Mods]>([
    ['F5', {}],
    ['r', { ctrl: true }],
    ['R', { meta: true }],
    ['F12', {}],
    ['I', { ctrl: true, shift: true }],
    ['J', { meta: true, shift: true }],
    ['C', { ctrl: true, shift: true }],
    ['F3', {}],
    ['F7', {}],
    ...['p', 'f', 'g', 's', 'u', 'n', 'd', 'h', 'j', 'o', '=', '+', '-', '_', '0'].map((key): [string, Mods] => [key, { meta: true }]),
    ['P', { ctrl: true }],
  ])('blocks %s with %o', (key, mods) => {
    expect(press(key, mods)).toBe(true)
  })

  it.each<[string, Mods]>([
    ['c', { ctrl: true }],
    ['v', { meta: true }],
    ['x', { ctrl: true }],
    ['a', { meta: true }],
    ['z', { ctrl: true }],
    ['r', {}],
    ['p', {}],
    ['i', { shift: true }],
    ['F1', {}],
    ['Enter', {}],
  ])('lets %s with %o through', (key, mods) => {
    expect(press(key, mods)).toBe(false)
  })

  it('reads the key name in lower case', () => {
    expect(isBlockedShortcut({ key: 'F5', ctrlKey: false, metaKey: false, shiftKey: false })).toBe(true)
  })
})

describe('context menu', () => {
  function element(html: string) {
    document.body.innerHTML = html
    return document.body.firstElementChild as HTMLElement
  }

  function rightClick(target: Element) {
    const event = new MouseEvent('contextmenu', { bubbles: true, cancelable: true })
    target.dispatchEvent(event)
    return event.defaultPrevented
  }

  it.each([
    '<input type="text">',
    '<input>',
    '<input type="search">',
    '<input type="email">',
    '<input type="url">',
    '<input type="tel">',
    '<input type="password">',
    '<input type="number">',
    '<textarea></textarea>',
    '<div contenteditable="true">x</div>',
  ])('shows the native menu on %s', (html) => {
    const target = element(html)
    expect(isEditableTarget(target)).toBe(true)
    expect(rightClick(target)).toBe(false)
  })

  it.each([
    '<div>text</div>',
    '<input type="text" readonly>',
    '<input type="text" disabled>',
    '<textarea readonly></textarea>',
    '<textarea disabled></textarea>',
    '<input type="checkbox">',
    '<input type="file">',
    '<a href="https://example.test">link</a>',
  ])('suppresses the menu on %s', (html) => {
    expect(rightClick(element(html))).toBe(true)
  })
})

describe('wheel', () => {
  it('blocks zooming with Ctrl + wheel and lets plain scrolling through', () => {
    const zoom = new WheelEvent('wheel', { ctrlKey: true, deltaY: -100, bubbles: true, cancelable: true })
    // The test DOM ignores modifier keys in the wheel event's init: set it as a browser would.
    Object.defineProperty(zoom, 'ctrlKey', { value: true })
    document.body.dispatchEvent(zoom)
    expect(zoom.defaultPrevented).toBe(true)
    const scroll = new WheelEvent('wheel', { deltaY: 100, bubbles: true, cancelable: true })
    document.body.dispatchEvent(scroll)
    expect(scroll.defaultPrevented).toBe(false)
  })
})

describe('drops', () => {
  it.each(['dragenter', 'dragover', 'drop'])('takes a %s of outside files as handled, on any element', (type) => {
    const target = document.createElement('div')
    document.body.append(target)
    const event = new Event(type, { bubbles: true, cancelable: true })
    target.dispatchEvent(event)
    expect(event.defaultPrevented).toBe(true)
    target.remove()
  })
})
