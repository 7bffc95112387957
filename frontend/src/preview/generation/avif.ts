// The size an AVIF file's decoder gives its picture, read from the file's boxes as the decoder reads
// them: the boxes are followed through their headers across the whole file (a few bytes read at each
// box start), not only within a first stretch of it. The decoder builds its picture at the size the
// file states, whatever the coded data holds, so every size it may take bounds the decode: each
// still item the file holds (by all its stated sizes), with its grid tiles and its alpha, and each of
// its AV1 tracks.
import type { PictureSize } from './types'

interface Box {
  type: string
  /** Where the box's content starts and ends: in the file, or in the bytes it was found in. */
  start: number
  end: number
}

/** How much is read at once where a box header lies: the small boxes around it come with it. */
const READ_WINDOW = 64 * 1024
/**
 * The most boxes one box may hold here: the item entries of the largest grid (256 x 256 tiles) and
 * of its alpha grid fit; a file of countless empty boxes is refused before it fills memory.
 */
const MOST_BOXES = 1 << 18

const viewOf = (bytes: Uint8Array) => new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
const fourcc = (bytes: Uint8Array, at: number) => String.fromCharCode(...bytes.subarray(at, at + 4))

/**
 * The box whose header begins `bytes` (as many of its first 16 bytes as there are), with `room` bytes
 * left where it lies; null when it does not fit there. A 64-bit size is read when it fits a number;
 * a size of 0 takes all the room.
 */
function boxHeader(bytes: Uint8Array, room: number): { type: string; header: number; size: number } | null {
  if (bytes.length < 8 || room < 8) return null
  const view = viewOf(bytes)
  let size = view.getUint32(0)
  let header = 8
  if (size === 1) {
    if (bytes.length < 16) return null
    size = view.getUint32(8) * 2 ** 32 + view.getUint32(12)
    header = 16
  } else if (size === 0) size = room
  return size < header || size > room ? null : { type: fourcc(bytes, 4), header, size }
}

/** Adds a box to those found in one box; more than MOST_BOXES is not a layout followed here. */
function keep(found: Box[], box: Box) {
  if (found.length === MOST_BOXES) throw new RangeError(`more than ${MOST_BOXES} boxes in one`)
  found.push(box)
}

/** The boxes within bytes already read, from start to end (offsets into them); the walk stops at a box that does not fit. */
function boxesIn(bytes: Uint8Array, start: number, end: number): Box[] {
  const found: Box[] = []
  for (let at = start, box; (box = boxHeader(bytes.subarray(at, Math.min(end, at + 16)), end - at)); at += box.size) {
    keep(found, { type: box.type, start: at + box.header, end: at + box.size })
  }
  return found
}

/** A stretch of the file already read, and where it starts. */
interface Stretch {
  start: number
  bytes: Uint8Array
}

/** The file's bytes, read where they are asked for; its first bytes and the last stretch read are kept for the next asks. */
class FileBytes {
  private last: Stretch

  constructor(
    private readonly blob: Blob,
    private readonly first: Uint8Array,
  ) {
    this.last = { start: 0, bytes: first }
  }

  get size() {
    return this.blob.size
  }

  /** Bytes start to end, or fewer where the file ends first. */
  async read(start: number, end: number): Promise<Uint8Array> {
    end = Math.min(end, this.size)
    for (const kept of [{ start: 0, bytes: this.first }, this.last]) {
      if (start >= kept.start && end <= kept.start + kept.bytes.length) return kept.bytes.subarray(start - kept.start, end - kept.start)
    }
    const bytes = new Uint8Array(await this.blob.slice(start, Math.max(end, start + READ_WINDOW)).arrayBuffer())
    this.last = { start, bytes }
    return bytes.subarray(0, end - start)
  }

  /** A box's content, and a view of it. */
  async content(box: Box): Promise<{ bytes: Uint8Array; view: DataView }> {
    const bytes = await this.read(box.start, box.end)
    return { bytes, view: viewOf(bytes) }
  }

  /** The boxes from start to end, found through their headers; the walk stops at a box that does not fit (the decoder reads no further either). */
  async boxes(start: number, end: number): Promise<Box[]> {
    const found: Box[] = []
    for (let at = start, box; (box = boxHeader(await this.read(at, Math.min(end, at + 16)), end - at)); at += box.size) {
      keep(found, { type: box.type, start: at + box.header, end: at + box.size })
    }
    return found
  }

  /** Every box reached from `from` through `path`, one type a level (none of them a full box but the last). */
  async reach(from: Box[], path: string[]): Promise<Box[]> {
    let found = from.filter((box) => box.type === path[0])
    for (const type of path.slice(1)) {
      const next: Box[] = []
      for (const box of found) next.push(...(await this.boxes(box.start, box.end)).filter((child) => child.type === type))
      found = next
    }
    return found
  }
}

/** The smallest size covering all those given (each side the largest); null when none is given. */
function covering(sizes: PictureSize[]): PictureSize | null {
  if (sizes.length === 0) return null
  return { width: Math.max(...sizes.map((size) => size.width)), height: Math.max(...sizes.map((size) => size.height)) }
}

/** The type of each item as its entry in the item information box states it (entries of version 2 and up state one). */
function itemTypes(view: DataView, bytes: Uint8Array): Map<number, string> {
  const types = new Map<number, string>()
  // A full box, then the entry count (16 bits in version 0, else 32), then the entries.
  for (const infe of boxesIn(bytes, 4 + (bytes[0] === 0 ? 2 : 4), bytes.length)) {
    const version = bytes[infe.start]!
    if (infe.type !== 'infe' || version < 2) continue
    const id = version === 2 ? view.getUint16(infe.start + 4) : view.getUint32(infe.start + 4)
    // Then the protection index, then the type.
    const typeAt = infe.start + (version === 2 ? 8 : 10)
    if (typeAt + 4 <= infe.end && !types.has(id)) types.set(id, fourcc(bytes, typeAt))
  }
  return types
}

/**
 * Where an item's data lies in the file as the item location box places it (its first extent): in
 * the file itself or in the meta box's own data (idat). Null when it lies anywhere else.
 */
function itemData(view: DataView, bytes: Uint8Array, idat: Box | undefined, fileSize: number, item: number): { start: number; end: number } | null {
  const version = bytes[0]!
  if (version > 2) return null
  let at = 4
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
  for (let i = 0; i < count && at < bytes.length; i++) {
    const id = read(version < 2 ? 2 : 4)
    const method = version === 0 ? 0 : read(2) & 15
    const dataReference = read(2)
    const base = read(baseOffsetSize)
    const extents = read(2)
    const firstExtent = at + indexSize
    at += extents * (indexSize + offsetSize + lengthSize)
    if (id !== item) continue
    // Only data in this file (method 0) or in the meta box's idat (method 1) is read here.
    if (extents === 0 || dataReference !== 0 || at > bytes.length || method > 1 || (method === 1 && !idat)) return null
    at = firstExtent
    const offset = base + read(offsetSize)
    const length = read(lengthSize)
    const [from, to] = method === 1 ? [idat!.start, idat!.end] : [0, fileSize]
    // A length of 0: the rest of the data holding it.
    const start = from + offset
    const end = length === 0 ? to : start + length
    return start <= to && end <= to ? { start, end } : null
  }
  return null
}

/** The output size an image grid's data states. */
function gridOutputSize(data: Uint8Array): PictureSize | null {
  const wide = (data[1]! & 1) === 1
  if (data[0] !== 0 || data.length < (wide ? 12 : 8)) return null
  const grid = viewOf(data)
  return wide ? { width: grid.getUint32(4), height: grid.getUint32(8) } : { width: grid.getUint16(4), height: grid.getUint16(6) }
}

/** The properties (boxes of ipco) associated with each item, in the order its associations list them. */
function itemProperties(view: DataView, bytes: Uint8Array): Map<number, Box[]> | null {
  const inIprp = boxesIn(bytes, 0, bytes.length)
  const ipco = inIprp.find((box) => box.type === 'ipco')
  if (!ipco) return null
  const properties = boxesIn(bytes, ipco.start, ipco.end)
  const owned = new Map<number, Box[]>()
  for (const ipma of inIprp.filter((box) => box.type === 'ipma')) {
    const version = bytes[ipma.start]!
    const wideIndex = (bytes[ipma.start + 3]! & 1) === 1
    let at = ipma.start + 4
    const entries = view.getUint32(at)
    at += 4
    for (let i = 0; i < entries && at < ipma.end; i++) {
      const id = version < 1 ? view.getUint16(at) : view.getUint32(at)
      at += version < 1 ? 2 : 4
      const count = bytes[at++]!
      const list = owned.get(id) ?? []
      owned.set(id, list)
      for (let j = 0; j < count && at < ipma.end; j++) {
        const index = wideIndex ? view.getUint16(at) & 0x7fff : bytes[at]! & 0x7f
        at += wideIndex ? 2 : 1
        // Index 0 associates nothing.
        if (index > 0 && properties[index - 1]) list.push(properties[index - 1]!)
      }
    }
  }
  return owned
}

/** An item's references of one type (iref): from the item to others. */
interface Reference {
  type: string
  from: number
  to: number[]
}

/** The item references a meta box's iref states (its content as read). */
function itemReferences(view: DataView, bytes: Uint8Array): Reference[] {
  const wide = bytes[0] !== 0
  const id = (at: number) => (wide ? view.getUint32(at) : view.getUint16(at))
  const idSize = wide ? 4 : 2
  return boxesIn(bytes, 4, bytes.length).map((reference) => {
    const count = view.getUint16(reference.start + idSize)
    const to = Array.from({ length: count }, (_, i) => id(reference.start + idSize + 2 + i * idSize))
    return { type: reference.type, from: id(reference.start), to }
  })
}

/**
 * The size of the primary item of a meta box, never smaller than any picture the decoder builds for
 * it: the item itself, the tiles of a grid, and the items auxiliary to it (its alpha), each at the
 * size it states. A coded picture (av01) has the size it states; a grid the larger of that and its
 * output. The decoder sizes other derived pictures (identity, overlay, …) by rules not followed here,
 * so a primary item of such a type gets none (a tile or auxiliary item of a type other than these is
 * not decoded as a picture). Where an item states more than one size, the decoder takes the first
 * its associations list: the largest of them bounds the decode. A turn or a mirror (irot, imir) leaves
 * the size as coded: the engine's AVIF decoder applies neither.
 */
async function stillItemSize(file: FileBytes, meta: Box): Promise<PictureSize | null> {
  // The meta box is a full box: version and flags before its children.
  const inMeta = await file.boxes(meta.start + 4, meta.end)
  const child = (type: string) => inMeta.find((box) => box.type === type)
  const [pitm, iprp, iinf, iref, iloc, idat] = ['pitm', 'iprp', 'iinf', 'iref', 'iloc', 'idat'].map(child)
  if (!pitm || !iprp || !iinf) return null
  const pitmContent = await file.content(pitm)
  const primary = pitmContent.bytes[0] === 0 ? pitmContent.view.getUint16(4) : pitmContent.view.getUint32(4)
  const info = await file.content(iinf)
  const types = itemTypes(info.view, info.bytes)
  const propertyBytes = await file.content(iprp)
  const propertiesOf = itemProperties(propertyBytes.view, propertyBytes.bytes)
  if (!propertiesOf) return null
  const references = iref ? await file.content(iref).then(({ view, bytes }) => itemReferences(view, bytes)) : []
  const location = iloc ? await file.content(iloc) : null

  /** An item's own size (as for the primary item); null for a type not followed here. */
  const itemSize = async (item: number): Promise<PictureSize | null> => {
    const stated = (propertiesOf.get(item) ?? [])
      .filter((box) => box.type === 'ispe' && box.start + 12 <= box.end)
      .map((ispe) => ({ width: propertyBytes.view.getUint32(ispe.start + 4), height: propertyBytes.view.getUint32(ispe.start + 8) }))
    const type = types.get(item)
    if (type === 'av01') return covering(stated)
    if (type !== 'grid') return null
    const data = location ? itemData(location.view, location.bytes, idat, file.size, item) : null
    // Only the grid's header is needed: its flags and output size (at most 12 bytes).
    const output = data ? gridOutputSize(await file.read(data.start, Math.min(data.end, data.start + 12))) : null
    return output ? covering([output, ...stated]) : null
  }
  /** The tiles of an item (none unless it is a grid). */
  const tiles = (item: number) => references.filter((reference) => reference.type === 'dimg' && reference.from === item).flatMap((reference) => reference.to)
  const auxiliary = references.filter((reference) => reference.type === 'auxl' && reference.to.includes(primary)).map((reference) => reference.from)

  const size = await itemSize(primary)
  if (!size) return null
  const sizes = [size]
  for (const item of [...tiles(primary), ...auxiliary, ...auxiliary.flatMap(tiles)]) {
    const built = await itemSize(item)
    if (built) sizes.push(built)
  }
  return covering(sizes)
}

/** Where an av01 sample entry states its width (then its height), past the sample entry's and the visual entry's fields before them. */
const SAMPLE_ENTRY_WIDTH_AT = 24

/**
 * The sizes of the tracks of a movie box the decoder can take (those whose samples are AV1): each
 * track's header size (16.16 fixed point, rounded up) and each of its AV1 sample entries' sizes.
 */
async function trackSizes(file: FileBytes, moov: Box): Promise<PictureSize[]> {
  const sizes: PictureSize[] = []
  for (const trak of await file.reach([moov], ['moov', 'trak'])) {
    const inTrak = await file.boxes(trak.start, trak.end)
    const entries: PictureSize[] = []
    for (const stsd of await file.reach(inTrak, ['mdia', 'minf', 'stbl', 'stsd'])) {
      // A full box, then the entry count, then the entries.
      const { bytes, view } = await file.content(stsd)
      for (const entry of boxesIn(bytes, 8, bytes.length)) {
        if (entry.type === 'av01' && entry.start + SAMPLE_ENTRY_WIDTH_AT + 4 <= entry.end) {
          entries.push({ width: view.getUint16(entry.start + SAMPLE_ENTRY_WIDTH_AT), height: view.getUint16(entry.start + SAMPLE_ENTRY_WIDTH_AT + 2) })
        }
      }
    }
    if (entries.length === 0) continue
    sizes.push(...entries)
    for (const tkhd of inTrak.filter((box) => box.type === 'tkhd')) {
      const { bytes, view } = await file.content(tkhd)
      // Width and height end the box: after 76 bytes in version 0, 88 in version 1 (64-bit times).
      const at = bytes[0] === 1 ? 88 : 76
      if (at + 8 <= bytes.length) sizes.push({ width: Math.ceil(view.getUint32(at) / 65536), height: Math.ceil(view.getUint32(at + 4) / 65536) })
    }
  }
  return sizes
}

/**
 * The size an AVIF's decoder gives its picture, never smaller than any the decoder may take: the
 * primary item of each meta box (with its tiles and alpha) and each AV1 track. Null when the file is no AVIF, or a picture it
 * holds has no size read here. `header` is the file's first bytes, as already read.
 */
export async function avifSize(blob: Blob, header: Uint8Array): Promise<PictureSize | null> {
  if (header.length < 12 || fourcc(header, 4) !== 'ftyp') return null
  const file = new FileBytes(blob, header)
  const top = await file.boxes(0, file.size)
  const ftyp = top[0]
  if (ftyp?.type !== 'ftyp') return null
  const brandBytes = await file.read(ftyp.start, ftyp.end)
  const brands = Array.from({ length: Math.floor(brandBytes.length / 4) }, (_, i) => fourcc(brandBytes, i * 4))
  if (!brands.includes('avif') && !brands.includes('avis')) return null
  const sizes: PictureSize[] = []
  for (const meta of top.filter((box) => box.type === 'meta')) {
    const still = await stillItemSize(file, meta)
    if (!still) return null
    sizes.push(still)
  }
  for (const moov of top.filter((box) => box.type === 'moov')) sizes.push(...(await trackSizes(file, moov)))
  return covering(sizes)
}
