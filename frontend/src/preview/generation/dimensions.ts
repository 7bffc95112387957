// The size of a picture as the page's decoders will take it from the file, read from its headers
// before anything is decoded: the decode of a picture is bounded by this size, so it is never smaller
// than theirs. A picture whose headers cannot be read, or are laid out in a way not followed here, has
// no size and is never decoded.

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

const fourcc = (bytes: Uint8Array, at: number) => String.fromCharCode(...bytes.subarray(at, at + 4))

/** The type of an item as its entry in the item information box states it (entries of version 2 and up state one). */
function itemType(view: DataView, bytes: Uint8Array, iinf: Box, item: number): string | null {
  const entries = iinf.start + 4 + (bytes[iinf.start] === 0 ? 2 : 4)
  for (const infe of boxes(view, bytes, entries, iinf.end)) {
    const version = bytes[infe.start]!
    if (infe.type !== 'infe' || version < 2) continue
    const id = version === 2 ? view.getUint16(infe.start + 4) : view.getUint32(infe.start + 4)
    if (id !== item) continue
    // Then the protection index, then the type.
    const typeAt = infe.start + (version === 2 ? 8 : 10)
    return typeAt + 4 <= infe.end ? fourcc(bytes, typeAt) : null
  }
  return null
}

/**
 * The start of an item's data as the item location box places it: its first extent, in this file
 * (as far as it was read) or in the meta box's own data (idat). Null when it lies anywhere else.
 */
function itemData(view: DataView, bytes: Uint8Array, iloc: Box, idat: Box | undefined, item: number): Uint8Array | null {
  const version = bytes[iloc.start]!
  if (version > 2) return null
  let at = iloc.start + 4
  const sizes = view.getUint16(at)
  at += 2
  const offsetSize = sizes >>> 12
  const lengthSize = (sizes >>> 8) & 15
  const baseOffsetSize = (sizes >>> 4) & 15
  const indexSize = version === 0 ? 0 : sizes & 15
  if (![offsetSize, lengthSize, baseOffsetSize, indexSize].every((size) => size === 0 || size === 4 || size === 8)) return null
  const read = (size: number) => {
    const value = size === 0 ? 0 : size === 2 ? view.getUint16(at) : size === 4 ? view.getUint32(at) : view.getUint32(at) * 2 ** 32 + view.getUint32(at + 4)
    at += size
    return value
  }
  const count = read(version < 2 ? 2 : 4)
  for (let i = 0; i < count && at < iloc.end; i++) {
    const id = read(version < 2 ? 2 : 4)
    const method = version === 0 ? 0 : read(2) & 15
    const dataReference = read(2)
    const base = read(baseOffsetSize)
    const extents = read(2)
    const firstExtent = at + indexSize
    at += extents * (indexSize + offsetSize + lengthSize)
    if (id !== item) continue
    // Only data in this file (method 0) or in the meta box's idat (method 1) is read here.
    if (extents === 0 || dataReference !== 0 || at > iloc.end || method > 1 || (method === 1 && !idat)) return null
    at = firstExtent
    const offset = base + read(offsetSize)
    const length = read(lengthSize)
    const [from, to] = method === 1 ? [idat!.start, idat!.end] : [0, bytes.length]
    // A length of 0: the rest of the data holding it.
    const start = from + offset
    const end = length === 0 ? to : start + length
    return start <= to && end <= to ? bytes.subarray(start, end) : null
  }
  return null
}

/** The output size an image grid's data states (the size the decoders give the whole picture). */
function gridOutputSize(data: Uint8Array): PictureSize | null {
  const wide = (data[1]! & 1) === 1
  if (data[0] !== 0 || data.length < (wide ? 12 : 8)) return null
  const grid = new DataView(data.buffer, data.byteOffset, data.byteLength)
  return wide ? { width: grid.getUint32(4), height: grid.getUint32(8) } : { width: grid.getUint16(4), height: grid.getUint16(6) }
}

function avif(view: DataView, bytes: Uint8Array): PictureSize | null {
  if (bytes.length < 12 || !ascii(bytes, 4, 'ftyp')) return null
  const top = boxes(view, bytes, 0, bytes.length)
  const ftyp = top[0]
  const brands = ftyp ? Array.from({ length: (ftyp.end - ftyp.start) / 4 }, (_, i) => fourcc(bytes, ftyp.start + i * 4)) : []
  if (!brands.includes('avif') && !brands.includes('avis')) return null
  // A sequence's decoders may take its track rather than the items read here.
  if (top.some((box) => box.type === 'moov')) return null
  const meta = top.find((box) => box.type === 'meta')
  if (!meta) return null
  // The meta box is a full box: version and flags before its children.
  const inMeta = boxes(view, bytes, meta.start + 4, meta.end)
  const child = (type: string) => inMeta.find((box) => box.type === type)
  const pitm = child('pitm')
  const iprp = child('iprp')
  const iinf = child('iinf')
  if (!pitm || !iprp || !iinf) return null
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
  // A coded picture has the size it states; a grid is as large as its own data says; the decoders
  // size other derived pictures (identity, overlay, …) by rules not followed here.
  let size: PictureSize | null = null
  const type = itemType(view, bytes, iinf, primary)
  if (type === 'av01') {
    const ispe = property('ispe')
    if (ispe && ispe.start + 12 <= ispe.end) size = { width: view.getUint32(ispe.start + 4), height: view.getUint32(ispe.start + 8) }
  } else if (type === 'grid') {
    const iloc = child('iloc')
    const data = iloc ? itemData(view, bytes, iloc, child('idat'), primary) : null
    size = data ? gridOutputSize(data) : null
  }
  if (!size) return null
  // A quarter or three quarters turn: the decoder answers the picture upright.
  const irot = property('irot')
  const turned = irot !== undefined && irot.start < irot.end && (bytes[irot.start]! & 1) === 1
  return turned ? { width: size.height, height: size.width } : size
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
