import { shallowRef } from 'vue'
import { insideZone, placeHoverPreview, type Box } from './hoverGeometry'
import { tileMediaOf, type TileMedia } from './tileMedia'

/** Pointer rest before the box shows, ms. */
export const HOVER_SHOW_DELAY_MS = 250
/** Grace after the pointer leaves before the box goes, ms. */
export const HOVER_HIDE_DELAY_MS = 120

export interface HoverNode {
  id: string
  name: string
  preview?: unknown
}

export interface HoverShown<N extends HoverNode = HoverNode> {
  node: N
  media: TileMedia
  width: number
  mediaHeight: number
  top: number
  left: number
}

interface Tracked<N> {
  node: N
  media: TileMedia
  row: Element
  anchor: Element
  zoneEnd: Element | null
}

/** The window the controller follows the pointer on; replaced in tests. */
export interface HoverWindow {
  innerWidth: number
  innerHeight: number
  addEventListener(type: string, listener: (event: Event) => void, options?: boolean | AddEventListenerOptions): void
  removeEventListener(type: string, listener: (event: Event) => void, options?: boolean | EventListenerOptions): void
  getComputedStyle(element: Element): { paddingRight: string }
}

const rectOf = (element: Element): Box => {
  const rect = element.getBoundingClientRect()
  return { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom }
}

/** An element that takes up room (an element with display none has no box). */
const laidOut = (element: Element | null): element is Element => {
  if (!element) return false
  const rect = element.getBoundingClientRect()
  return rect.width > 0 || rect.height > 0
}

/**
 * The hover preview of list rows: a floating box with the row's picture or clip, shown after
 * the pointer rests 250 ms over the row's zone (its name and size columns) and hidden 120 ms
 * after it leaves, so crossing a gap keeps it. Any scroll clears it.
 */
export function createHoverPreview<N extends HoverNode>(win: HoverWindow = window) {
  const shown = shallowRef<HoverShown<N> | null>(null)
  let tracked: Tracked<N> | null = null
  let pointer = { x: 0, y: 0 }
  let showTimer: ReturnType<typeof setTimeout> | undefined
  let hideTimer: ReturnType<typeof setTimeout> | undefined
  let following = false

  const cancelShow = () => {
    if (showTimer !== undefined) clearTimeout(showTimer)
    showTimer = undefined
  }
  const cancelHide = () => {
    if (hideTimer !== undefined) clearTimeout(hideTimer)
    hideTimer = undefined
  }

  function inZone(): boolean {
    if (!tracked) return false
    const anchor = rectOf(tracked.anchor)
    const zoneRight = laidOut(tracked.zoneEnd) ? rectOf(tracked.zoneEnd).right : rectOf(tracked.row).right
    return insideZone(pointer.x, pointer.y, anchor, zoneRight)
  }

  function startShow(): void {
    cancelShow()
    showTimer = setTimeout(() => {
      showTimer = undefined
      if (!tracked || !inZone()) return
      const anchorBox = rectOf(tracked.anchor)
      const padding = Number.parseFloat(win.getComputedStyle(tracked.anchor).paddingRight) || 0
      const place = placeHoverPreview(tracked.media.width, tracked.media.height, anchorBox, padding, {
        width: win.innerWidth,
        height: win.innerHeight,
      })
      shown.value = { node: tracked.node, media: tracked.media, ...place }
    }, HOVER_SHOW_DELAY_MS)
  }

  function onPointerMove(event: Event): void {
    const { clientX, clientY } = event as PointerEvent
    pointer = { x: clientX, y: clientY }
    if (!tracked) return
    if (inZone()) {
      cancelHide()
      if (!shown.value && showTimer === undefined) startShow()
    } else {
      cancelShow()
      if (hideTimer === undefined) {
        hideTimer = setTimeout(() => {
          hideTimer = undefined
          hide()
        }, HOVER_HIDE_DELAY_MS)
      }
    }
  }

  const onScroll = () => clear()

  function follow(): void {
    if (following) return
    following = true
    win.addEventListener('pointermove', onPointerMove)
    win.addEventListener('scroll', onScroll, true)
  }

  function unfollow(): void {
    if (!following) return
    following = false
    win.removeEventListener('pointermove', onPointerMove)
    win.removeEventListener('scroll', onScroll, true)
  }

  /** The pointer came over a row (`event.currentTarget`) of `node`. */
  function schedule(event: { currentTarget: EventTarget | null; clientX: number; clientY: number }, node: N): void {
    cancelHide()
    const media = tileMediaOf(node.preview)
    const row = event.currentTarget instanceof Element ? event.currentTarget : null
    if (!media || !row) {
      clear()
      return
    }
    const anchor = row.closest('[data-ts-preview-anchor]') ?? row
    tracked = { node, media, row, anchor, zoneEnd: anchor.querySelector('[data-ts-preview-zone-end]') }
    pointer = { x: event.clientX, y: event.clientY }
    follow()
    if (shown.value?.node.id !== node.id) startShow()
  }

  /** The pointer left the row: everything goes unless it comes back within the grace time. */
  function dismiss(): void {
    cancelShow()
    cancelHide()
    hideTimer = setTimeout(() => {
      hideTimer = undefined
      clear()
    }, HOVER_HIDE_DELAY_MS)
  }

  /** Hides the box but keeps following the row. */
  function hide(): void {
    cancelShow()
    shown.value = null
  }

  /** Forgets everything at once. */
  function clear(): void {
    cancelShow()
    cancelHide()
    unfollow()
    tracked = null
    shown.value = null
  }

  return { shown, schedule, dismiss, hide, clear }
}

export type HoverPreviewController<N extends HoverNode = HoverNode> = ReturnType<typeof createHoverPreview<N>>
