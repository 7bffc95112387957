import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, type EffectScope } from 'vue'
import { edgeDirection, useDragToMove, type DragNode } from '../src/move/dragMove'

// Rows as the files page marks them: drop rows carry the node id, action buttons refuse drags.
const nodes: Record<string, DragNode> = {
  A: { id: 'A', name: 'A', type: 'FOLDER', parentId: null, path: '/A' },
  B: { id: 'B', name: 'B', type: 'FOLDER', parentId: 'A', path: '/A/B' },
  D: { id: 'D', name: 'D', type: 'FOLDER', parentId: null, path: '/D' },
  g: { id: 'g', name: 'g.txt', type: 'FILE', parentId: null, path: '/g.txt' },
}

let scope: EffectScope
let rows: Record<string, HTMLElement>
let under: string | null
let selection: DragNode[]
let drop: ReturnType<typeof vi.fn<(nodes: DragNode[], target: DragNode) => void>>
let began: ReturnType<typeof vi.fn<() => void>>
let drag: ReturnType<typeof useDragToMove<DragNode>>

beforeEach(() => {
  document.body.innerHTML = ''
  rows = {}
  for (const id of Object.keys(nodes)) {
    const row = document.createElement('div')
    row.setAttribute('data-ts-drop-row', '')
    row.setAttribute('data-node-id', id)
    row.innerHTML = '<span data-name>name</span><button data-ts-nodrag>act</button>'
    document.body.append(row)
    rows[id] = row
  }
  under = null
  selection = []
  drop = vi.fn<(nodes: DragNode[], target: DragNode) => void>()
  began = vi.fn<() => void>()
  scope = effectScope()
  drag = scope.run(() =>
    useDragToMove<DragNode>({
      searching: () => false,
      selection: () => selection,
      nodeById: (id) => nodes[id],
      began,
      drop,
      elementAt: () => (under ? rows[under].querySelector('[data-name]') : null),
    }),
  )!
})

afterEach(() => {
  scope.stop()
  document.body.style.cssText = ''
})

const pointer = (type: string, x: number, y: number, extra: PointerEventInit = {}) =>
  new PointerEvent(type, { pointerId: 1, button: 0, pointerType: 'mouse', clientX: x, clientY: y, bubbles: true, ...extra })

function press(id: string, x = 100, y = 300, target: Element = rows[id].querySelector('[data-name]')!) {
  drag.pointerDown({ pointerId: 1, button: 0, pointerType: 'mouse', clientX: x, clientY: y, target, currentTarget: rows[id] } as unknown as PointerEvent, nodes[id])
}
const move = (x: number, y: number, extra: PointerEventInit = {}) => window.dispatchEvent(pointer('pointermove', x, y, extra))
const release = (x: number, y: number) => window.dispatchEvent(pointer('pointerup', x, y))

/** Dispatches a click on a row; true when it reached the row (was not swallowed). */
function clickReaches(id: string): boolean {
  let reached = false
  const listener = () => (reached = true)
  rows[id].addEventListener('click', listener)
  rows[id].dispatchEvent(new MouseEvent('click', { bubbles: true }))
  rows[id].removeEventListener('click', listener)
  return reached
}

describe('drag onto a folder', () => {
  it('is a plain click while the pointer moves less than 6 px', () => {
    press('g')
    move(104, 303) // 5 px
    expect(drag.active.value).toBe(false)
    release(104, 303)
    expect(drop).not.toHaveBeenCalled()
    expect(began).not.toHaveBeenCalled()
    expect(clickReaches('g')).toBe(true)
  })

  it('drops a file on a folder, then swallows the one click that follows', async () => {
    press('g')
    under = 'A'
    move(106, 300)
    expect(drag.active.value).toBe(true)
    expect(began).toHaveBeenCalledTimes(1)
    expect(drag.dropTarget.value).toBe('A')
    expect(drag.ghost.value).toMatchObject({ name: 'g.txt', type: 'FILE', count: 1, x: 118, y: 312 })
    expect(document.body.style.cursor).toBe('grabbing')
    release(106, 300)
    expect(drop).toHaveBeenCalledWith([nodes.g], nodes.A)
    expect(drag.ghost.value).toBeNull()
    expect(drag.dropTarget.value).toBeNull()
    expect(document.body.style.cursor).toBe('')
    expect(clickReaches('A')).toBe(false)
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(clickReaches('A')).toBe(true)
  })

  it('shows no target over the folder itself or one inside it, and moves nothing', () => {
    press('A')
    for (const id of ['A', 'B', 'g']) {
      under = id
      move(120, 300)
      expect(drag.dropTarget.value).toBeNull()
    }
    release(120, 300)
    expect(drop).not.toHaveBeenCalled()
  })

  it('moves the rest of a selection of several, counting it in the ghost', () => {
    selection = [nodes.g, nodes.B, nodes.D]
    press('g')
    under = 'D'
    move(130, 300)
    expect(drag.ghost.value?.count).toBe(3)
    release(130, 300)
    expect(drop).toHaveBeenCalledWith([nodes.g, nodes.B], nodes.D)
  })

  it('refuses a selection whose folder would land inside itself', () => {
    selection = [nodes.g, nodes.A]
    press('g')
    under = 'B'
    move(130, 300)
    expect(drag.dropTarget.value).toBeNull()
    release(130, 300)
    expect(drop).not.toHaveBeenCalled()
  })

  it('ignores moves of another pointer and presses on action buttons', () => {
    press('g')
    under = 'A'
    move(200, 300, { pointerId: 2 })
    expect(drag.active.value).toBe(false)
    release(100, 300)
    press('g', 100, 300, rows.g.querySelector('[data-ts-nodrag]')!)
    move(200, 300)
    expect(drag.active.value).toBe(false)
  })

  it('cancels on Escape; the click of the release that follows opens nothing', () => {
    press('g')
    under = 'A'
    move(130, 300)
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    expect(drag.active.value).toBe(false)
    expect(drag.ghost.value).toBeNull()
    release(130, 300)
    expect(drop).not.toHaveBeenCalled()
    expect(clickReaches('A')).toBe(false)
  })

  it('ends without a move on pointer cancel and when the page goes', () => {
    press('g')
    under = 'A'
    move(130, 300)
    window.dispatchEvent(pointer('pointercancel', 130, 300))
    expect(drag.active.value).toBe(false)
    press('g')
    move(130, 300)
    scope.stop()
    expect(drag.active.value).toBe(false)
    expect(document.body.style.cursor).toBe('')
    release(130, 300)
    expect(drop).not.toHaveBeenCalled()
  })

  it('scrolls the window by 12 px per animation frame near its lower edge and looks again under the pointer', () => {
    const frames: FrameRequestCallback[] = []
    const raf = vi.spyOn(window, 'requestAnimationFrame').mockImplementation((callback) => frames.push(callback))
    const cancel = vi.spyOn(window, 'cancelAnimationFrame').mockImplementation(() => {})
    const scroll = vi.spyOn(window, 'scrollBy').mockImplementation(() => {})
    try {
      press('g', 100, 300)
      under = null
      move(100, window.innerHeight - 10)
      expect(drag.dropTarget.value).toBeNull()
      under = 'A'
      frames.shift()!(0)
      expect(scroll).toHaveBeenLastCalledWith(0, 12)
      expect(drag.dropTarget.value).toBe('A')
      frames.shift()!(0)
      expect(scroll).toHaveBeenCalledTimes(2)
      move(100, 300)
      frames.shift()!(0)
      expect(scroll).toHaveBeenCalledTimes(2)
      move(100, window.innerHeight - 10)
      release(100, window.innerHeight - 10)
      expect(cancel).toHaveBeenCalled()
      // A frame already queued does nothing once the drag has ended.
      frames.splice(0).forEach((frame) => frame(0))
      expect(scroll).toHaveBeenCalledTimes(2)
    } finally {
      raf.mockRestore()
      cancel.mockRestore()
      scroll.mockRestore()
    }
  })

  it.each([
    [10, 0, 600, -1],
    [47, 0, 600, -1],
    [48, 0, 600, 0],
    [552, 0, 600, 0],
    [553, 0, 600, 1],
    [150, 100, 400, 0],
    [120, 100, 400, -1],
  ])('edge direction at y %i in a box from %i to %i is %i', (y, top, bottom, direction) => {
    expect(edgeDirection(y, top, bottom)).toBe(direction)
  })
})
