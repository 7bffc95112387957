// Where the hover preview of a list row appears and how large it is.

export interface Box {
  left: number
  top: number
  right: number
  bottom: number
}

export interface Viewport {
  width: number
  height: number
}

/** Widest media shown, px. */
const MAX_MEDIA_WIDTH = 320
/** Tallest media, as a share of the window's height. */
const MAX_MEDIA_HEIGHT_SHARE = 0.6
/** The caption line under the media, px. */
export const CAPTION_HEIGHT = 38
/** Space kept free at the window's edges, px. */
const EDGE = 16

export interface HoverPlacement {
  /** Box width (the media's width). */
  width: number
  /** Media height; the box is this plus the caption. */
  mediaHeight: number
  top: number
  left: number
}

/** Whether the pointer is in the row's zone: from the anchor's left edge to the zone end's right edge, anchor top to bottom. */
export function insideZone(x: number, y: number, anchor: Box, zoneRight: number): boolean {
  return x >= anchor.left && x <= zoneRight && y >= anchor.top && y <= anchor.bottom
}

/**
 * The box for media of `width` x `height` beside `anchor` (whose inner right spacing is
 * `anchorPaddingRight`): at most 320 px wide and 60 % of the window high, kept 16 px inside
 * the window, vertically centred on the anchor, right-aligned to its content.
 */
export function placeHoverPreview(width: number, height: number, anchor: Box, anchorPaddingRight: number, view: Viewport): HoverPlacement {
  const k = Math.min(MAX_MEDIA_WIDTH / Math.max(1, width), (MAX_MEDIA_HEIGHT_SHARE * view.height) / Math.max(1, height))
  let w = Math.max(1, Math.round(width * k))
  let h = Math.max(1, Math.round(height * k))
  if (h + CAPTION_HEIGHT > view.height - 2 * EDGE) {
    h = Math.max(1, view.height - 70)
    w = Math.max(1, Math.min(w, Math.round((h * width) / Math.max(1, height))))
  }
  const boxHeight = h + CAPTION_HEIGHT
  const anchorHeight = anchor.bottom - anchor.top
  const left = Math.min(Math.max(EDGE, anchor.right - anchorPaddingRight - w), view.width - w - EDGE)
  const top = Math.min(Math.max(EDGE, anchor.top + anchorHeight / 2 - boxHeight / 2), view.height - boxHeight - EDGE)
  return { width: w, mediaHeight: h, top, left }
}
