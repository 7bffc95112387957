import { getCurrentScope, onScopeDispose, readonly, shallowRef } from 'vue'
import { acceptsDrop, canStartDrag, nodesToMove, type MoveNode } from './moveRules'

/** Distance the pointer travels before a press becomes a drag, px. */
export const DRAG_THRESHOLD_PX = 6
/** Band at the top and bottom of the scrolling box that scrolls it, px. */
export const EDGE_ZONE_PX = 48
/** Scroll per animation frame while the pointer is in an edge band, px. */
export const EDGE_SCROLL_PX = 12
/** The ghost sits this far right of and below the pointer, px. */
export const GHOST_OFFSET_PX = 12

export interface DragNode extends MoveNode {
  name: string
  mimeType?: string | null
}

export interface DragGhost {
  name: string
  type: string
  mimeType: string | null
  /** The node's thumbnail address, when it has one. */
  src: string | null
  /** The size of the selection the dragged node belongs to; 1 when alone. */
  count: number
  x: number
  y: number
}

export interface DragMoveOptions<N extends DragNode> {
  /** Search results cannot be dragged. */
  searching(): boolean
  /** The current selection (empty when none). */
  selection(): readonly N[]
  /** The listed node behind a row's id. */
  nodeById(id: string): N | undefined
  /** The address of a node's thumbnail for the ghost. */
  thumbnail?(node: N): string | null
  /** A drag became active: hover previews and playing tiles stop. */
  began?(): void
  /** Dropped on a folder that accepts it. */
  drop(nodes: N[], target: N): void
  /** Window and document (tests pass their own). */
  window?: Window
  /** The element under a point (tests pass their own). */
  elementAt?(x: number, y: number): Element | null
}

interface Pointer {
  pointerId: number
  button: number
  pointerType: string
  clientX: number
  clientY: number
  target: EventTarget | null
  currentTarget: EventTarget | null
}

interface Drag<N> {
  pointerId: number
  startX: number
  startY: number
  lastX: number
  lastY: number
  node: N
  element: HTMLElement | null
  scroller: HTMLElement | null
  active: boolean
  edge: -1 | 0 | 1
  frame: number | null
  bodyStyle: { userSelect: string; cursor: string } | null
}

/** The nearest ancestor that scrolls vertically (overflow auto or scroll with content taller than its box). */
export function scrollingAncestor(element: Element | null, win: Window = window): HTMLElement | null {
  for (let node = element?.parentElement ?? null; node; node = node.parentElement) {
    const overflow = win.getComputedStyle(node).overflowY
    if ((overflow === 'auto' || overflow === 'scroll') && node.scrollHeight > node.clientHeight) return node
  }
  return null
}

/** -1 within the edge band at the top of the box, 1 within the one at its bottom, else 0. */
export function edgeDirection(y: number, top: number, bottom: number): -1 | 0 | 1 {
  if (y - top < EDGE_ZONE_PX) return -1
  if (bottom - y < EDGE_ZONE_PX) return 1
  return 0
}

/**
 * Dragging rows or tiles onto a folder of the same page. A press on a row starts tracking; past
 * the threshold the drag becomes active (pointer capture, a ghost under the pointer, the folder
 * under it as drop target when it accepts the move, scrolling at the edges). Release over an
 * accepting folder drops; the click the browser sends after an active drag is swallowed, also
 * after Escape. Leaving the scope ends any drag and removes the listeners.
 */
export function useDragToMove<N extends DragNode>(options: DragMoveOptions<N>) {
  const win = options.window ?? window
  const doc = win.document
  const elementAt = options.elementAt ?? ((x: number, y: number) => doc.elementFromPoint(x, y))

  const dropTarget = shallowRef<string | null>(null)
  const ghost = shallowRef<DragGhost | null>(null)
  const active = shallowRef(false)
  let drag: Drag<N> | null = null

  // One click is swallowed until the next turn of the event loop.
  let swallowing = false
  let swallowTimer: ReturnType<typeof setTimeout> | undefined
  function swallowNextClick(): void {
    swallowing = true
    if (swallowTimer !== undefined) clearTimeout(swallowTimer)
    swallowTimer = setTimeout(() => {
      swallowing = false
      swallowTimer = undefined
    }, 0)
  }
  function onClickCapture(event: MouseEvent): void {
    if (!swallowing) return
    swallowing = false
    event.preventDefault()
    event.stopPropagation()
  }
  win.addEventListener('click', onClickCapture, true)

  /** The selection the dragged node belongs to, when it holds several nodes. */
  function groupOf(node: N): readonly N[] {
    const selection = options.selection()
    return selection.length > 1 && selection.some((entry) => entry.id === node.id) ? selection : []
  }

  function accepting(candidate: N | undefined, node: N): N | null {
    if (!candidate) return null
    return acceptsDrop(candidate, node, nodesToMove(node, options.selection(), candidate)) ? candidate : null
  }

  /** Ghost, drop target and edge direction for the last pointer position. */
  function evaluate(): void {
    if (!drag) return
    const { node, lastX: x, lastY: y } = drag
    ghost.value = {
      name: node.name,
      type: node.type,
      mimeType: node.mimeType ?? null,
      src: options.thumbnail?.(node) ?? null,
      count: Math.max(1, groupOf(node).length),
      x: x + GHOST_OFFSET_PX,
      y: y + GHOST_OFFSET_PX,
    }
    const row = elementAt(x, y)?.closest('[data-ts-drop-row]') ?? null
    const id = row?.getAttribute('data-node-id')
    dropTarget.value = accepting(id ? options.nodeById(id) : undefined, node)?.id ?? null
    const box = drag.scroller?.getBoundingClientRect()
    drag.edge = edgeDirection(y, box ? box.top : 0, box ? box.bottom : win.innerHeight)
  }

  function tick(): void {
    if (!drag?.active) return
    if (drag.edge !== 0) {
      const by = drag.edge * EDGE_SCROLL_PX
      if (drag.scroller) drag.scroller.scrollTop += by
      else win.scrollBy(0, by)
      evaluate()
    }
    drag.frame = win.requestAnimationFrame(tick)
  }

  function activate(current: Drag<N>): void {
    current.active = true
    active.value = true
    try {
      current.element?.setPointerCapture(current.pointerId)
    } catch {
      // The pointer is gone already; the release still arrives at the window.
    }
    current.scroller = scrollingAncestor(current.element, win)
    win.getSelection()?.removeAllRanges()
    const body = doc.body
    current.bodyStyle = { userSelect: body.style.userSelect, cursor: body.style.cursor }
    body.style.userSelect = 'none'
    body.style.cursor = 'grabbing'
    options.began?.()
    current.frame = win.requestAnimationFrame(tick)
  }

  function onMove(event: PointerEvent): void {
    if (!drag || event.pointerId !== drag.pointerId) return
    drag.lastX = event.clientX
    drag.lastY = event.clientY
    if (!drag.active) {
      if (Math.hypot(drag.lastX - drag.startX, drag.lastY - drag.startY) < DRAG_THRESHOLD_PX) return
      activate(drag)
    }
    evaluate()
  }

  function onUp(event: PointerEvent): void {
    if (!drag || event.pointerId !== drag.pointerId) return
    const current = drag
    current.lastX = event.clientX
    current.lastY = event.clientY
    if (current.active) evaluate()
    const targetId = dropTarget.value
    end()
    if (!current.active) return
    swallowNextClick()
    const target = targetId ? options.nodeById(targetId) : undefined
    if (!target) return
    const nodes = nodesToMove(current.node, options.selection(), target)
    if (acceptsDrop(target, current.node, nodes)) options.drop(nodes, target)
  }

  function onCancel(event: PointerEvent): void {
    if (drag && event.pointerId === drag.pointerId) end()
  }

  function onKey(event: KeyboardEvent): void {
    if (!drag || event.key !== 'Escape') return
    const { active: wasActive, pointerId } = drag
    end()
    if (wasActive) swallowAfterRelease(pointerId)
  }

  // After Escape the button is still down: the click its release produces must not open anything.
  let releaseWatch: (() => void) | null = null
  function swallowAfterRelease(pointerId: number): void {
    releaseWatch?.()
    const settle = () => {
      releaseWatch?.()
      swallowNextClick()
    }
    const up = (event: PointerEvent) => {
      if (event.pointerId === pointerId && event.button === 0) settle()
    }
    const cancel = (event: PointerEvent) => {
      if (event.pointerId === pointerId) settle()
    }
    win.addEventListener('pointerup', up, true)
    win.addEventListener('pointercancel', cancel, true)
    win.addEventListener('blur', settle)
    releaseWatch = () => {
      win.removeEventListener('pointerup', up, true)
      win.removeEventListener('pointercancel', cancel, true)
      win.removeEventListener('blur', settle)
      releaseWatch = null
    }
  }

  function end(): void {
    const current = drag
    if (!current) return
    drag = null
    win.removeEventListener('pointermove', onMove)
    win.removeEventListener('pointerup', onUp)
    win.removeEventListener('pointercancel', onCancel)
    win.removeEventListener('keydown', onKey)
    if (current.frame !== null) win.cancelAnimationFrame(current.frame)
    try {
      if (current.element?.hasPointerCapture(current.pointerId)) current.element.releasePointerCapture(current.pointerId)
    } catch {
      // Capture already ended with the pointer.
    }
    if (current.bodyStyle) {
      doc.body.style.userSelect = current.bodyStyle.userSelect
      doc.body.style.cursor = current.bodyStyle.cursor
    }
    ghost.value = null
    dropTarget.value = null
    active.value = false
  }

  /** The page hook on every row and tile. */
  function pointerDown(event: Pointer, node: N): void {
    if (!canStartDrag(event, node, options.searching())) return
    const pressed = event.target instanceof Element ? event.target : null
    if (pressed?.closest('[data-ts-nodrag]')) return
    end()
    drag = {
      pointerId: event.pointerId,
      startX: event.clientX,
      startY: event.clientY,
      lastX: event.clientX,
      lastY: event.clientY,
      node,
      element: event.currentTarget instanceof HTMLElement ? event.currentTarget : null,
      scroller: null,
      active: false,
      edge: 0,
      frame: null,
      bodyStyle: null,
    }
    win.addEventListener('pointermove', onMove)
    win.addEventListener('pointerup', onUp)
    win.addEventListener('pointercancel', onCancel)
    win.addEventListener('keydown', onKey)
  }

  function dispose(): void {
    end()
    releaseWatch?.()
    win.removeEventListener('click', onClickCapture, true)
    if (swallowTimer !== undefined) clearTimeout(swallowTimer)
    swallowing = false
  }
  if (getCurrentScope()) onScopeDispose(dispose)

  return {
    pointerDown,
    dropTarget: readonly(dropTarget),
    ghost: readonly(ghost),
    active: readonly(active),
    /** Ends a drag without a move (leaving the page). */
    cancel: end,
    dispose,
  }
}

export type DragToMove<N extends DragNode = DragNode> = ReturnType<typeof useDragToMove<N>>
