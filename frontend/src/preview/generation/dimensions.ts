// The size of a picture as its header states it, read before anything is decoded: the decode of a
// picture is bounded by this size, and a picture whose header cannot be read is never decoded.

export interface PictureSize {
  width: number
  height: number
}

/** How much of the file is read to find the header (a JPEG's frame header may follow large metadata). */
const HEADER_READ_BYTES = 1 << 20

const ascii = (bytes: Uint8Array, at: number, text: string) => [...text].every((char, i) => bytes[at + i] === char.charCodeAt(0))

function png(view: DataView, bytes: Uint8Array): PictureSize | null {
  // Signature, then the IHDR chunk: length, type, width, height.
  if (bytes.length < 24 || !ascii(bytes, 1, 'PNG') || !ascii(bytes, 12, 'IHDR')) return null
  return { width: view.getUint32(16), height: view.getUint32(20) }
}

function gif(view: DataView, bytes: Uint8Array): PictureSize | null {
  if (bytes.length < 10 || !ascii(bytes, 0, 'GIF8')) return null
  return { width: view.getUint16(6, true), height: view.getUint16(8, true) }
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

/** The EXIF orientation of a JPEG APP1 segment (1 when absent). */
function exifOrientation(view: DataView, bytes: Uint8Array, start: number, end: number): number {
  if (end - start < 14 || !ascii(bytes, start, 'Exif')) return 1
  const tiff = start + 6
  const little = ascii(bytes, tiff, 'II')
  if (!little && !ascii(bytes, tiff, 'MM')) return 1
  const ifd = tiff + view.getUint32(tiff + 4, little)
  if (ifd + 2 > end) return 1
  const count = view.getUint16(ifd, little)
  for (let i = 0; i < count; i++) {
    const entry = ifd + 2 + i * 12
    if (entry + 12 > end) return 1
    if (view.getUint16(entry, little) === 0x0112) return view.getUint16(entry + 8, little)
  }
  return 1
}

function jpeg(view: DataView, bytes: Uint8Array): PictureSize | null {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null
  let orientation = 1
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
    const length = view.getUint16(at + 2)
    if (length < 2) return null
    const segment = at + 4
    if (marker === 0xe1) orientation = exifOrientation(view, bytes, segment, Math.min(bytes.length, at + 2 + length))
    // Start of frame (any coding), not DHT (c4), JPG (c8) or DAC (cc).
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) {
      if (segment + 5 > bytes.length) return null
      const height = view.getUint16(segment + 1)
      const width = view.getUint16(segment + 3)
      // Orientations 5 to 8 turn the picture a quarter: the decoder answers it upright.
      return orientation >= 5 && orientation <= 8 ? { width: height, height: width } : { width, height }
    }
    at += 2 + length
  }
  return null
}

/** Width and height as the picture will be shown (a JPEG's orientation applied); null when the header is not one known here. */
export function pictureSizeOf(header: Uint8Array): PictureSize | null {
  const view = new DataView(header.buffer, header.byteOffset, header.byteLength)
  for (const read of [png, jpeg, gif, webp, bmp]) {
    const size = read(view, header)
    if (size) return size.width > 0 && size.height > 0 ? size : null
  }
  return null
}

/** The size a picture's header states, reading at most its first MiB. */
export async function readPictureSize(blob: Blob): Promise<PictureSize | null> {
  const header = new Uint8Array(await blob.slice(0, HEADER_READ_BYTES).arrayBuffer())
  return pictureSizeOf(header)
}
