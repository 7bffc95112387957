import { readPictureSize } from './dimensions'
import { createCanvas, context2d, encodeCanvas } from './encode'
import type { EncodedAsset } from './types'

export const LIST_THUMBNAIL_SIDE = 96
export const PREVIEW_LONG_SIDE = 400
export const PREVIEW_SOURCE_MAX_BYTES = 67_108_864
export const PICTURE_PIXEL_LIMIT = 100_000_000
/** Longest side the list thumbnail is decoded at: a long, thin picture is not scaled up to fill the square. */
export const LIST_DECODE_LONG_SIDE = 1024

const EXCLUDED_IMAGE_TYPES = new Set(['image/svg+xml', 'image/heic', 'image/heif', 'image/tiff'])

/** Picture types this client makes previews of. */
export function isPreviewableImage(mimeType: string | null | undefined): boolean {
  const mime = (mimeType ?? '').toLowerCase()
  return mime.startsWith('image/') && !EXCLUDED_IMAGE_TYPES.has(mime)
}

export interface ImageThumbnails {
  list: EncodedAsset
  preview: EncodedAsset
}

/** Sizes of the two thumbnails of a w x h picture; neither decode is larger than a few hundred kilopixels. */
export function thumbnailGeometry(width: number, height: number) {
  const side = LIST_THUMBNAIL_SIDE
  const cover = Math.max(side / width, side / height)
  const s = Math.min(cover, LIST_DECODE_LONG_SIDE / Math.max(width, height))
  // Filling the square when the cap allows it; else the picture's middle stripe, centred.
  const decoded = (n: number) => (s === cover ? Math.max(side, Math.round(n * s)) : Math.max(1, Math.round(n * s)))
  const decodeWidth = decoded(width)
  const decodeHeight = decoded(height)
  const c = Math.min(1, PREVIEW_LONG_SIDE / Math.max(width, height))
  return {
    list: {
      decodeWidth,
      decodeHeight,
      x: 0 - Math.round((decodeWidth - side) / 2),
      y: 0 - Math.round((decodeHeight - side) / 2),
    },
    preview: { scale: c, width: Math.max(1, Math.round(width * c)), height: Math.max(1, Math.round(height * c)) },
  }
}

async function decode(blob: Blob, size: { width: number; height: number }): Promise<ImageBitmap> {
  const sizing: ImageBitmapOptions = { resizeWidth: size.width, resizeHeight: size.height, resizeQuality: 'high' }
  try {
    return await createImageBitmap(blob, { ...sizing, imageOrientation: 'from-image' })
  } catch (error) {
    // A decoder that refuses the orientation option still decodes without it.
    if (!(error instanceof TypeError)) throw error
    return createImageBitmap(blob, sizing)
  }
}

/**
 * Decodes the picture at `size` and draws it at (x, y); false when it does not decode. The bitmap is
 * drawn as soon as it is made, then closed: the engine keeps the whole decode of a bitmap that is let
 * go before it was ever drawn, for as long as the page lives.
 */
async function drawDecoded(blob: Blob, size: { width: number; height: number }, context: CanvasRenderingContext2D, x = 0, y = 0): Promise<boolean> {
  let bitmap: ImageBitmap
  try {
    bitmap = await decode(blob, size)
  } catch {
    return false
  }
  try {
    context.drawImage(bitmap, x, y)
  } finally {
    bitmap.close()
  }
  return true
}

/**
 * The 96 x 96 list thumbnail (centre crop) and the preview of at most 400 px on the longer side,
 * made by the decoder's own resizing. The size comes from the picture's header, before any decode:
 * a picture without a readable header, or above the pixel limit, is never decoded. One decode at a
 * time, each drawn before the next begins. Null when the picture is empty, too large or undecodable.
 */
export async function makeImageThumbnails(blob: Blob): Promise<ImageThumbnails | null> {
  if (blob.size === 0 || blob.size > PREVIEW_SOURCE_MAX_BYTES) return null
  const size = await readPictureSize(blob)
  if (!size || size.width * size.height > PICTURE_PIXEL_LIMIT) return null
  const { list, preview } = thumbnailGeometry(size.width, size.height)
  // The canvases are ready before anything is decoded, so that nothing stands between a decode and its drawing.
  const listCanvas = createCanvas(LIST_THUMBNAIL_SIDE, LIST_THUMBNAIL_SIDE)
  const previewCanvas = createCanvas(preview.width, preview.height)
  const [listContext, previewContext] = [context2d(listCanvas), context2d(previewCanvas)]
  if (!(await drawDecoded(blob, { width: list.decodeWidth, height: list.decodeHeight }, listContext, list.x, list.y))) return null
  if (!(await drawDecoded(blob, preview, previewContext))) return null
  return { list: await encodeCanvas(listCanvas), preview: await encodeCanvas(previewCanvas) }
}
