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

interface Box {
  type: string
  /** Where the box's content starts and ends. */
  start: number
  end: number
}

/** The boxes of an ISO media file between two offsets (a 64-bit size is read when it fits a number). */
function boxes(view: DataView, bytes: Uint8Array, start: number, end: number): Box[] {
  const found: Box[] = []
  let at = start
  while (at + 8 <= end) {
    let size = view.getUint32(at)
    let header = 8
    if (size === 1) {
      if (at + 16 > end) break
      size = view.getUint32(at + 8) * 2 ** 32 + view.getUint32(at + 12)
      header = 16
    } else if (size === 0) size = end - at
    if (size < header || at + size > end) break
    found.push({ type: String.fromCharCode(...bytes.subarray(at + 4, at + 8)), start: at + header, end: at + size })
    at += size
  }
  return found
}

function avif(view: DataView, bytes: Uint8Array): PictureSize | null {
  if (bytes.length < 12 || !ascii(bytes, 4, 'ftyp')) return null
  const top = boxes(view, bytes, 0, bytes.length)
  const ftyp = top[0]
  const brands = ftyp ? Array.from({ length: (ftyp.end - ftyp.start) / 4 }, (_, i) => String.fromCharCode(...bytes.subarray(ftyp.start + i * 4, ftyp.start + i * 4 + 4))) : []
  if (!brands.includes('avif') && !brands.includes('avis')) return null
  const meta = top.find((box) => box.type === 'meta')
  if (!meta) return null
  // The meta box is a full box: version and flags before its children.
  const inMeta = boxes(view, bytes, meta.start + 4, meta.end)
  const pitm = inMeta.find((box) => box.type === 'pitm')
  const iprp = inMeta.find((box) => box.type === 'iprp')
  if (!pitm || !iprp) return null
  const primary = bytes[pitm.start] === 0 ? view.getUint16(pitm.start + 4) : view.getUint32(pitm.start + 4)
  const inIprp = boxes(view, bytes, iprp.start, iprp.end)
  const ipco = inIprp.find((box) => box.type === 'ipco')
  if (!ipco) return null
  const properties = boxes(view, bytes, ipco.start, ipco.end)
  // Which properties (1-based in ipco) belong to the primary item.
  const owned = new Set<number>()
  for (const ipma of inIprp.filter((box) => box.type === 'ipma')) {
    const version = bytes[ipma.start]!
    const wideIndex = (bytes[ipma.start + 3]! & 1) === 1
    let at = ipma.start + 4
    const entries = view.getUint32(at)
    at += 4
    for (let i = 0; i < entries && at < ipma.end; i++) {
      const item = version < 1 ? view.getUint16(at) : view.getUint32(at)
      at += version < 1 ? 2 : 4
      const count = bytes[at++]!
      for (let j = 0; j < count && at < ipma.end; j++) {
        const index = wideIndex ? view.getUint16(at) & 0x7fff : bytes[at]! & 0x7f
        at += wideIndex ? 2 : 1
        if (item === primary) owned.add(index)
      }
    }
  }
  const property = (type: string) => properties.find((box, i) => box.type === type && owned.has(i + 1))
  const ispe = property('ispe')
  if (!ispe || ispe.start + 12 > ispe.end) return null
  const width = view.getUint32(ispe.start + 4)
  const height = view.getUint32(ispe.start + 8)
  // A quarter or three quarters turn: the decoder answers the picture upright.
  const irot = property('irot')
  const turned = irot !== undefined && irot.start < irot.end && (bytes[irot.start]! & 1) === 1
  return turned ? { width: height, height: width } : { width, height }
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
  for (const read of [png, jpeg, gif, webp, bmp, avif, ico]) {
    let size: PictureSize | null
    try {
      size = read(view, header)
    } catch (error) {
      // A header cut short or pointing past what was read: not a header known here.
      if (error instanceof RangeError) return null
      throw error
    }
    if (size) return size.width > 0 && size.height > 0 ? size : null
  }
  return null
}

/** The size a picture's header states, reading at most its first MiB. */
export async function readPictureSize(blob: Blob): Promise<PictureSize | null> {
  const header = new Uint8Array(await blob.slice(0, HEADER_READ_BYTES).arrayBuffer())
  return pictureSizeOf(header)
}
