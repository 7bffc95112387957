// The size of a picture as the page's decoders will take it from the file, read from its headers
// before anything is decoded: the decode of a picture is bounded by this size, so it is never smaller
// than theirs. A picture whose headers cannot be read, or are laid out in a way not followed here, has
// no size and is never decoded.
import { avifSize } from './avif'
import type { PictureSize } from './types'

/** How much of the file is read to find the header (a JPEG's frame header may follow large metadata). */
const HEADER_READ_BYTES = 1 << 20

const ascii = (bytes: Uint8Array, at: number, text: string) => [...text].every((char, i) => bytes[at + i] === char.charCodeAt(0))

function png(view: DataView, bytes: Uint8Array): PictureSize | null {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (bytes.length < 24 || !ascii(bytes, 1, 'PNG') || !ascii(bytes, 12, 'IHDR')) return null
  return { width: view.getUint32(16), height: view.getUint32(20) }
}

/** Where a run of GIF sub-blocks (each a length byte and its data, ended by a 0 length) ends; null when cut. */
function gifSubBlocksEnd(bytes: Uint8Array, at: number): number | null {
  while (at < bytes.length) {
    const length = bytes[at]!
    at += 1 + length
    if (length === 0) return at
  }
  return null
}

function gif(view: DataView, bytes: Uint8Array): PictureSize | null {
  if (bytes.length < 13 || !ascii(bytes, 0, 'GIF8')) return null
  const screen = { width: view.getUint16(6, true), height: view.getUint16(8, true) }
  // The decoders widen the picture to cover the first frame's rectangle (offset included), so the
  // size is only known once that frame's descriptor is read: past the colour table and extensions.
  const globalColours = bytes[10]! & 0x80 ? 3 << ((bytes[10]! & 0x07) + 1) : 0
  let at = 13 + globalColours
  while (at < bytes.length) {
    const block = bytes[at]!
    if (block === 0x2c) {
      const left = view.getUint16(at + 1, true)
      const top = view.getUint16(at + 3, true)
      const width = view.getUint16(at + 5, true)
      const height = view.getUint16(at + 7, true)
      return { width: Math.max(screen.width, left + width), height: Math.max(screen.height, top + height) }
    }
    // An extension: its label, then its sub-blocks. Anything else (the trailer included) leaves no frame.
    if (block !== 0x21) return null
    const next = gifSubBlocksEnd(bytes, at + 2)
    if (next === null) return null
    at = next
  }
  return null
}

function bmp(view: DataView, bytes: Uint8Array): PictureSize | null {
  if (bytes.length < 26 || !ascii(bytes, 0, 'BM')) return null
  const headerSize = view.getUint32(14, true)
  if (headerSize === 12) return { width: view.getUint16(18, true), height: view.getUint16(20, true) }
  // A negative height marks a top-down picture.
  return { width: Math.abs(view.getInt32(18, true)), height: Math.abs(view.getInt32(22, true)) }
}

function webp(view: DataView, bytes: Uint8Array): PictureSize | null {
  if (bytes.length < 30 || !ascii(bytes, 0, 'RIFF') || !ascii(bytes, 8, 'WEBP')) return null
  if (ascii(bytes, 12, 'VP8X')) return { width: 1 + (view.getUint32(24, true) & 0xffffff), height: 1 + (view.getUint32(26, true) >>> 8) }
  if (ascii(bytes, 12, 'VP8L')) {
    const bits = view.getUint32(21, true)
    return { width: 1 + (bits & 0x3fff), height: 1 + ((bits >>> 14) & 0x3fff) }
  }
  if (ascii(bytes, 12, 'VP8 ')) return { width: view.getUint16(26, true) & 0x3fff, height: view.getUint16(28, true) & 0x3fff }
  return null
}

function ico(view: DataView, bytes: Uint8Array): PictureSize | null {
  // Reserved 0, type 1, the count, then one 16-byte entry a picture; a 0 side means 256. The decoder
  // takes one of the pictures: the largest bounds the decode.
  if (bytes.length < 6 || view.getUint16(0, true) !== 0 || view.getUint16(2, true) !== 1) return null
  const count = view.getUint16(4, true)
  if (count === 0 || bytes.length < 6 + count * 16) return null
  let largest: PictureSize = { width: 0, height: 0 }
  for (let i = 0; i < count; i++) {
    const width = bytes[6 + i * 16]! || 256
    const height = bytes[7 + i * 16]! || 256
    if (width * height > largest.width * largest.height) largest = { width, height }
  }
  return largest
}

/** The orientation an Exif APP1 segment states; null when the segment is no Exif (XMP and the like) or states none. */
function exifOrientation(view: DataView, bytes: Uint8Array, start: number, end: number): number | null {
  if (end - start < 14 || !ascii(bytes, start, 'Exif\0\0')) return null
  const tiff = start + 6
  const little = ascii(bytes, tiff, 'II')
  if (!little && !ascii(bytes, tiff, 'MM')) return null
  const ifd = tiff + view.getUint32(tiff + 4, little)
  if (ifd + 2 > end) return null
  const count = view.getUint16(ifd, little)
  for (let i = 0; i < count; i++) {
    const entry = ifd + 2 + i * 12
    if (entry + 12 > end) return null
    if (view.getUint16(entry, little) === 0x0112) return view.getUint16(entry + 8, little)
  }
  return null
}

function jpeg(view: DataView, bytes: Uint8Array): PictureSize | null {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null
  // The decoders take the orientation of the first Exif segment that states one.
  let orientation: number | null = null
  let at = 2
  while (at + 4 <= bytes.length) {
    if (bytes[at] !== 0xff) return null
    const marker = bytes[at + 1]!
    // Fill bytes and markers without a length.
    if (marker === 0xff) {
      at += 1
      continue
    }
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
      at += 2
      continue
    }
    // FF 00 is no marker: the decoders skip such bytes up to the next marker, which need not be where
    // a length read here would lead.
    if (marker === 0x00) return null
    const length = view.getUint16(at + 2)
    if (length < 2) return null
    const segment = at + 4
    if (marker === 0xe1 && orientation === null) orientation = exifOrientation(view, bytes, segment, Math.min(bytes.length, at + 2 + length))
    // Start of frame (any coding), not DHT (c4), JPG (c8) or DAC (cc).
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (segment + 5 > bytes.length) return null
      const height = view.getUint16(segment + 1)
      const width = view.getUint16(segment + 3)
      // Orientations 5 to 8 turn the picture a quarter: the decoder answers it upright.
      return orientation !== null && orientation >= 5 && orientation <= 8 ? { width: height, height: width } : { width, height }
    }
    at += 2 + length
  }
  return null
}

/** Readers of the formats whose size is stated in the file's first bytes. */
const HEADER_FORMATS = [png, jpeg, gif, webp, bmp]

/** A size the decoders can build; none for a side of 0. */
const usable = (size: PictureSize | null) => (size && size.width > 0 && size.height > 0 ? size : null)

/**
 * Width and height as the picture will be shown (a JPEG's orientation applied); null when the file is
 * not a picture whose size is known here. Most formats state it in their first MiB; an AVIF's boxes
 * are followed through the whole file.
 */
export async function readPictureSize(blob: Blob): Promise<PictureSize | null> {
  const header = new Uint8Array(await blob.slice(0, HEADER_READ_BYTES).arrayBuffer())
  const view = new DataView(header.buffer, header.byteOffset, header.byteLength)
  try {
    for (const read of HEADER_FORMATS) {
      const size = read(view, header)
      if (size) return usable(size)
    }
    const avif = await avifSize(blob, header)
    if (avif) return usable(avif)
    return usable(ico(view, header))
  } catch (error) {
    // A header cut short, pointing past what was read, or holding more boxes than are followed: not a header known here.
    if (error instanceof RangeError) return null
    throw error
  }
}
