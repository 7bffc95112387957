import { vi } from 'vitest'

// Pictures for preview generation tests: PNG headers of any size, small GIF, JPEG and AVIF files whose
// sizes can be told apart from what their first header says, and a stand-in for the webview's
// picture decoder and canvas (the test machine has none) that records what it was asked to decode.

/** A PNG of `length` bytes whose header states width x height. */
export function png(width: number, height: number, length = 64): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(Math.max(length, 24))
  bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52])
  const view = new DataView(bytes.buffer)
  view.setUint32(16, width)
  view.setUint32(20, height)
  return bytes
}

interface DecoderOptions {
  /** Which decodes (counted from 1) fail. */
  failing?: number[]
  /** Where each bitmap's life is written down, in order: "decode 1", "draw 1", "close 1", "decode 2 failed", … */
  life?: string[]
}

/** The decoder's stand-in: records the size of every blob it is asked to decode and the bitmap size asked for. */
export function decoder({ failing = [], life = [] }: DecoderOptions = {}) {
  const decodes: Array<{ bytes: number; width: number; height: number }> = []
  vi.stubGlobal(
    'createImageBitmap',
    vi.fn(async (blob: Blob, options: ImageBitmapOptions) => {
      decodes.push({ bytes: blob.size, width: options.resizeWidth!, height: options.resizeHeight! })
      const id = decodes.length
      if (failing.includes(id)) {
        life.push(`decode ${id} failed`)
        throw new DOMException('The source image could not be decoded.', 'InvalidStateError')
      }
      life.push(`decode ${id}`)
      return { id, width: options.resizeWidth, height: options.resizeHeight, close: () => life.push(`close ${id}`) }
    }),
  )
  const drawImage = (bitmap: { id: number }) => life.push(`draw ${bitmap.id}`)
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({ drawImage } as unknown as CanvasRenderingContext2D)
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((callback, type) => callback(new Blob([new Uint8Array(5)], { type: type ?? 'image/png' })))
  return decodes
}

const text = (value: string) => [...value].map((c) => c.charCodeAt(0))
const u16le = (n: number) => [n & 0xff, n >>> 8]
const u16 = (n: number) => [n >>> 8, n & 0xff]
const u32 = (n: number) => [n >>> 24, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff]

/**
 * A GIF: its logical screen and a two-colour table, a graphic control and a comment extension (the
 * comment's sub-blocks hold bytes that read as a frame descriptor), then one frame at (left, top)
 * and the trailer; `cut` leaves the file before the frame's descriptor.
 */
export function gif({
  version = '89a',
  screen = [300, 200],
  frame = [0, 0, 300, 200],
  cut = false,
}: { version?: string; screen?: number[]; frame?: number[]; cut?: boolean } = {}) {
  const head = [...text(`GIF${version}`), ...u16le(screen[0]!), ...u16le(screen[1]!), 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff]
  const control = [0x21, 0xf9, 4, 0, 0, 0, 0, 0]
  const comment = [0x21, 0xfe, 5, 0x2c, 0, 0, 0, 0, 3, 0x2c, 1, 0, 0]
  const descriptor = [0x2c, ...frame.flatMap(u16le), 0]
  // LZW data of one black pixel: clear, 0, end.
  const data = [2, 2, 0x44, 0x01, 0]
  return new Uint8Array([...head, ...control, ...comment, ...(cut ? [] : [...descriptor, ...data, 0x3b])])
}

const segment = (marker: number, content: number[]) => [0xff, marker, ...u16(content.length + 2), ...content]

/** A frame header (baseline, three components) of width x height. */
const frameHeader = (width: number, height: number) => segment(0xc0, [8, ...u16(height), ...u16(width), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1])

export const jpegSegments = {
  /** An Exif segment (big-endian TIFF, one IFD entry: the orientation). */
  exif: (orientation: number) => segment(0xe1, [...text('Exif\0\0MM'), 0, 0x2a, ...u32(8), ...u16(1), ...u16(0x0112), ...u16(3), ...u32(1), ...u16(orientation), 0, 0, ...u32(0)]),
  /** An XMP segment, as cameras and phones write after the Exif one. */
  xmp: segment(0xe1, text('http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x="adobe:ns:meta/"/>')),
  /** Stray FF 00 and two bytes (which read as a length lead into the comment), then a comment holding a 1 x 1 frame header. */
  strayBytes: [0xff, 0x00, 0x00, 0x06, ...segment(0xfe, frameHeader(1, 1))],
}

/** A JPEG stored as 4000 x 3000: the start marker, the given segments, then its frame header. */
export function jpeg(...segments: number[][]) {
  return new Uint8Array([0xff, 0xd8, ...segments.flat(), ...frameHeader(4000, 3000)])
}

const box = (type: string, ...content: number[][]) => {
  const body = content.flat()
  return [...u32(8 + body.length), ...text(type), ...body]
}

interface AvifShape {
  /** The primary item's type. */
  type?: string
  /** The primary item's stated size (ispe). */
  stated?: number[]
  /** A second stated size for the primary item, after the first in the property container: associated before the first or after it. */
  alsoStated?: { size: number[]; associated: 'first' | 'second' }
  /** An irot property turning the primary item a quarter. */
  turned?: boolean
  /** One more property association announced than the box holds. */
  cutEntry?: boolean
  /** The primary item's data (a grid's output size): where the location box places it, and whether its sides are 32-bit. */
  grid?: { width: number; height: number; wide?: boolean; in: 'idat' | 'mdat' | 'past the end' }
  /**
   * A track (an image sequence) after the items: its header's size, its sample entry's format and size
   * (an AV1 entry of the header's size unless given), and `skip` bytes of a free box before the movie box.
   */
  track?: { header: number[]; entry?: number[]; format?: string; skip?: number }
  /** No meta box: a sequence of its track alone. */
  noItems?: boolean
  /** Item 1's stated size, and what it is to the primary item: a tile of it, its alpha, or nothing. */
  other?: { stated: number[]; as: 'tile' | 'alpha' | 'unrelated' }
}

/** A movie box of one track: its header and its one sample entry (no samples). */
function movie({ header, entry = header, format = 'av01' }: NonNullable<AvifShape['track']>) {
  // Version 0: the width and height (16.16) end the header, 76 bytes into it.
  const tkhd = box('tkhd', [0, 0, 0, 0], new Array<number>(72).fill(0), u32(header[0]! * 65536), u32(header[1]! * 65536))
  // The sample entry's own fields, then the visual ones up to the width and height, then the rest of them.
  const sampleEntry = box(format, new Array<number>(24).fill(0), u16(entry[0]!), u16(entry[1]!), new Array<number>(50).fill(0))
  const stsd = box('stsd', [0, 0, 0, 0], u32(1), sampleEntry)
  return box('moov', box('trak', tkhd, box('mdia', box('minf', box('stbl', stsd)))))
}

/** An AVIF whose primary item is item 2; item 1, a 512 x 512 picture unless `other` says otherwise, comes first. */
export function avif({
  type = 'av01',
  stated = [6000, 4000],
  alsoStated,
  turned = false,
  cutEntry = false,
  grid,
  track,
  noItems = false,
  other = { stated: [512, 512], as: 'unrelated' },
}: AvifShape = {}) {
  const ftyp = box('ftyp', text(track ? 'avis' : 'avif'), [0, 0, 0, 0], text('mif1'))
  const gridData = grid ? (grid.wide ? [0, 1, 0, 0, ...u32(grid.width), ...u32(grid.height)] : [0, 0, 0, 0, ...u16(grid.width), ...u16(grid.height)]) : []
  const infe = (id: number, itemType: string) => box('infe', [2, 0, 0, 0], u16(id), [0, 0], text(itemType), [0])
  // Item 2's properties: its stated size (2), its turn (3), its second stated size (4).
  const sizes = alsoStated ? (alsoStated.associated === 'first' ? [0x84, 0x82] : [0x82, 0x84]) : [0x82]
  const associated = [...sizes, ...(turned ? [0x83] : [])]
  const meta = (dataOffset: number) =>
    box(
      'meta',
      [0, 0, 0, 0],
      box('hdlr', [0, 0, 0, 0], [0, 0, 0, 0], text('pict'), new Array<number>(13).fill(0)),
      box('pitm', [0, 0, 0, 0], u16(2)),
      box('iinf', [0, 0, 0, 0], u16(2), infe(1, 'av01'), infe(2, type)),
      other.as === 'tile' ? box('iref', [0, 0, 0, 0], box('dimg', u16(2), u16(1), u16(1))) : [],
      other.as === 'alpha' ? box('iref', [0, 0, 0, 0], box('auxl', u16(1), u16(1), u16(2))) : [],
      // Version 1 (with the construction method), 32-bit offsets and lengths; one extent for item 2.
      grid ? box('iloc', [1, 0, 0, 0], [0x44, 0], u16(1), u16(2), u16(grid.in === 'idat' ? 1 : 0), u16(0), u16(1), u32(dataOffset), u32(gridData.length)) : [],
      grid?.in === 'idat' ? box('idat', gridData) : [],
      box(
        'iprp',
        box(
          'ipco',
          box('ispe', [0, 0, 0, 0], u32(other.stated[0]!), u32(other.stated[1]!)),
          box('ispe', [0, 0, 0, 0], u32(stated[0]!), u32(stated[1]!)),
          box('irot', [1]),
          alsoStated ? box('ispe', [0, 0, 0, 0], u32(alsoStated.size[0]!), u32(alsoStated.size[1]!)) : [],
        ),
        box('ipma', [0, 0, 0, 0], u32(cutEntry ? 3 : 2), [0, 1, 1, 0x81], [0, 2, associated.length, ...associated], cutEntry ? [0] : []),
      ),
    )
  const items = noItems ? [] : meta(0)
  // In the file: the media data box's content follows the meta box.
  const mdatOffset = ftyp.length + items.length + 8
  const offset = grid?.in === 'mdat' ? mdatOffset : grid?.in === 'past the end' ? mdatOffset + 1024 : 0
  return new Uint8Array([
    ...ftyp,
    ...(noItems ? [] : meta(offset)),
    ...(grid && grid.in !== 'idat' ? box('mdat', gridData) : []),
    ...(track?.skip ? box('free', new Array<number>(track.skip).fill(0)) : []),
    ...(track ? movie(track) : []),
  ])
}
