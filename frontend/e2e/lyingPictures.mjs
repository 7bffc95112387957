// Pictures that state a small size where a reader might look while the engine's decoders take a far
// larger one from elsewhere in the file: a GIF, a JPEG, and AVIFs of three layouts. Each is a valid
// file the engine would decode at its true size; none is over a few kilobytes but for a free box.
import { execFile } from 'node:child_process'
import { readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)

/** The side the engine takes every one of these pictures as (12000 x 12000: 144 megapixels). */
export const TRUE_SIDE = 12000

/** @param {number} n */
const u16le = (n) => [n & 0xff, n >>> 8]
/** @param {number} n */
const u16 = (n) => [n >>> 8, n & 0xff]
/** @param {number} n */
const u32 = (n) => [n >>> 24, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff]
/** @param {string} value */
const text = (value) => [...value].map((c) => c.charCodeAt(0))
/** @param {string} type @param {...(number[] | Buffer)} content */
const box = (type, ...content) => {
  const body = content.flatMap((part) => [...part])
  return [...u32(8 + body.length), ...text(type), ...body]
}

/** A GIF of a 1 x 1 screen whose one frame is TRUE_SIDE square (one black pixel of data, the rest left empty). */
function gif() {
  const head = [...text('GIF89a'), ...u16le(1), ...u16le(1), 0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff]
  const frame = [0x2c, ...u16le(0), ...u16le(0), ...u16le(TRUE_SIDE), ...u16le(TRUE_SIDE), 0]
  return Buffer.from([...head, ...frame, 2, 2, 0x44, 0x01, 0, 0x3b])
}

/**
 * A JPEG whose frame header (made by ffmpeg at 16 x 16) says TRUE_SIDE square, after stray FF 00 and
 * a comment holding a 1 x 1 frame header that a length read at the FF 00 would lead to.
 * @param {string} folder
 */
async function jpeg(folder) {
  const path = join(folder, 'lying-source.jpg')
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=gray:s=16x16', '-frames:v', '1', path])
  const made = Buffer.from(await readFile(path))
  const sof = made.indexOf(Buffer.from([0xff, 0xc0]))
  made.writeUInt16BE(TRUE_SIDE, sof + 5)
  made.writeUInt16BE(TRUE_SIDE, sof + 7)
  const fakeFrame = [0xff, 0xc0, 0, 17, 8, 0, 1, 0, 1, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]
  const stray = [0xff, 0x00, 0x00, 0x06, 0xff, 0xfe, ...u16(fakeFrame.length + 2), ...fakeFrame]
  return Buffer.concat([made.subarray(0, 2), Buffer.from(stray), made.subarray(2)])
}

/**
 * The boxes of an ISO media file's range. @param {Buffer} file @param {number} start @param {number} end
 * @returns {Map<string, Buffer>} each type's first box, whole
 */
function boxesOf(file, start, end) {
  const found = new Map()
  for (let at = start; at + 8 <= end; at += file.readUInt32BE(at)) {
    const type = file.toString('latin1', at + 4, at + 8)
    if (!found.has(type)) found.set(type, file.subarray(at, at + file.readUInt32BE(at)))
  }
  return found
}

/**
 * An AVIF made by ffmpeg of a grey `side` square: a still picture, or a sequence of `frames`.
 * @param {string} folder @param {string} name @param {{ side: number, frames?: number }} shape
 */
async function encodeAvif(folder, name, { side, frames = 1 }) {
  const path = join(folder, name)
  const still = frames === 1 ? ['-still-picture', '1'] : []
  await run('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `color=c=gray:s=${side}x${side}:r=2`],
    ...['-frames:v', String(frames), '-c:v', 'libaom-av1', '-cpu-used', '8', ...still, '-pix_fmt', 'yuv420p', path],
  ])
  return readFile(path)
}

const avifBrands = () => box('ftyp', text('avif'), [0, 0, 0, 0], text('avifmif1miaf'))
/** @param {number} id @param {string} type */
const infe = (id, type) => box('infe', [2, 0, 0, 0], u16(id), [0, 0], text(type), [0])
const handler = () => box('hdlr', [0, 0, 0, 0], [0, 0, 0, 0], text('pict'), new Array(13).fill(0))

/**
 * A still picture made by ffmpeg, `side` square: its coding and channel properties and its coded data.
 * @param {string} folder @param {string} name @param {number} side
 */
async function stillPicture(folder, name, side) {
  const made = await encodeAvif(folder, name, { side })
  const ipco = boxAt(made, ['meta', 'iprp', 'ipco'])
  const properties = boxesOf(ipco, 8, ipco.length)
  const [av1C, pixi] = ['av1C', 'pixi'].map((type) => /** @type {Buffer} */ (properties.get(type)))
  return { av1C, pixi, data: boxAt(made, ['mdat']).subarray(8) }
}

/**
 * An AVIF file: its brands, a meta box of the children given (made knowing where the media data
 * starts), then the media data.
 * @param {(dataOffset: number) => number[][]} children @param {Buffer} data
 */
function avifFile(children, data) {
  const ftyp = avifBrands()
  /** @param {number} dataOffset */
  const meta = (dataOffset) => box('meta', [0, 0, 0, 0], handler(), ...children(dataOffset))
  const dataOffset = ftyp.length + meta(0).length + 8
  return Buffer.from([...ftyp, ...meta(dataOffset), ...box('mdat', data)])
}

/**
 * An AVIF whose primary item is a 6 x 6 grid of 2048 x 2048 tiles (one picture made by ffmpeg, its
 * data shared by the 36 tiles) with an output of TRUE_SIDE square, while the grid states 1 x 1.
 * @param {string} folder
 */
async function avifGrid(folder) {
  const tile = 2048
  const { av1C, pixi, data } = await stillPicture(folder, 'lying-tile.avif', tile)
  const side = Math.ceil(TRUE_SIDE / tile)
  const tiles = Array.from({ length: side * side }, (_, i) => i + 2)
  const gridData = [0, 0, side - 1, side - 1, ...u16(TRUE_SIDE), ...u16(TRUE_SIDE)]
  // Properties: 1 the grid's stated 1 x 1, 2 a tile's size, 3 its coding, 4 its channels.
  return avifFile(
    (dataOffset) => [
      box('pitm', [0, 0, 0, 0], u16(1)),
      box('iinf', [0, 0, 0, 0], u16(1 + tiles.length), infe(1, 'grid'), ...tiles.map((id) => infe(id, 'av01'))),
      box('iref', [0, 0, 0, 0], box('dimg', u16(1), u16(tiles.length), ...tiles.map(u16))),
      box(
        'iloc',
        [1, 0, 0, 0],
        [0x44, 0],
        u16(1 + tiles.length),
        [...u16(1), ...u16(1), ...u16(0), ...u16(1), ...u32(0), ...u32(gridData.length)],
        ...tiles.map((id) => [...u16(id), ...u16(0), ...u16(0), ...u16(1), ...u32(dataOffset), ...u32(data.length)]),
      ),
      box('idat', gridData),
      box(
        'iprp',
        box('ipco', box('ispe', [0, 0, 0, 0], u32(1), u32(1)), box('ispe', [0, 0, 0, 0], u32(tile), u32(tile)), av1C, pixi),
        box('ipma', [0, 0, 0, 0], u32(1 + tiles.length), [...u16(1), 2, 1, 4], ...tiles.map((id) => [...u16(id), 3, 2, 0x83, 4])),
      ),
    ],
    data,
  )
}

/**
 * A still AVIF (a 64 x 64 picture made by ffmpeg) whose item states two sizes: 100 x 100 first in the
 * property container, TRUE_SIDE square first in the item's associations (the decoder's choice).
 * @param {string} folder
 */
async function avifTwoSizes(folder) {
  const { av1C, pixi, data } = await stillPicture(folder, 'lying-small.avif', 64)
  // Properties: 1 the small size, 2 the coding, 3 the channels, 4 the true size.
  return avifFile(
    (dataOffset) => [
      box('pitm', [0, 0, 0, 0], u16(1)),
      box('iinf', [0, 0, 0, 0], u16(1), infe(1, 'av01')),
      box('iloc', [1, 0, 0, 0], [0x44, 0], u16(1), [...u16(1), ...u16(0), ...u16(0), ...u16(1), ...u32(dataOffset), ...u32(data.length)]),
      box(
        'iprp',
        box('ipco', box('ispe', [0, 0, 0, 0], u32(100), u32(100)), av1C, pixi, box('ispe', [0, 0, 0, 0], u32(TRUE_SIDE), u32(TRUE_SIDE))),
        box('ipma', [0, 0, 0, 0], u32(1), [...u16(1), 4, 4, 1, 0x82, 3]),
      ),
    ],
    data,
  )
}

/** The whole box of each type found at `path` (one type a level) below `file`'s range. @param {Buffer} file @param {string[]} path */
function boxAt(file, path) {
  let found = file
  for (const [i, type] of path.entries()) {
    // A meta box is a full box: its children follow its version and flags.
    const start = i === 0 ? 0 : found.toString('latin1', 4, 8) === 'meta' ? 12 : found.toString('latin1', 4, 8) === 'stsd' ? 16 : 8
    const next = boxesOf(found, start, found.length).get(type)
    if (!next) throw new Error(`no ${path.slice(0, i + 1).join('/')}`)
    found = next
  }
  return found
}

/**
 * An animated AVIF (two 64 x 64 frames made by ffmpeg) whose track states TRUE_SIDE square in its
 * header and its sample entry while its still item states 64 x 64, with a free box after the meta box
 * that puts the movie box past the first MiB.
 * @param {string} folder
 */
async function avifTrackPastFirstMiB(folder) {
  const made = Buffer.from(await encodeAvif(folder, 'lying-sequence.avif', { side: 64, frames: 2 }))
  const top = boxesOf(made, 0, made.length)
  const order = [...top.keys()].join(',')
  if (order !== 'ftyp,meta,moov,mdat') throw new Error(`ffmpeg laid the sequence out as ${order}`)
  const free = Buffer.from(box('free', new Array(1 << 20).fill(0)))
  // Every offset into the media data moves by the free box's length: the still item's and the track's.
  const iloc = boxAt(made, ['meta', 'iloc'])
  if (iloc[8] !== 0 || iloc.readUInt16BE(12) !== 0x4400) throw new Error('an iloc laid out otherwise than ffmpeg lays it')
  for (let i = 0, at = 16; i < iloc.readUInt16BE(14); i++) {
    const extents = iloc.readUInt16BE(at + 4)
    for (let j = 0; j < extents; j++) iloc.writeUInt32BE(iloc.readUInt32BE(at + 6 + j * 8) + free.length, at + 6 + j * 8)
    at += 6 + extents * 8
  }
  const stco = boxAt(made, ['moov', 'trak', 'mdia', 'minf', 'stbl', 'stco'])
  for (let i = 0; i < stco.readUInt32BE(12); i++) stco.writeUInt32BE(stco.readUInt32BE(16 + i * 4) + free.length, 16 + i * 4)
  const tkhd = boxAt(made, ['moov', 'trak', 'tkhd'])
  if (tkhd[8] !== 0) throw new Error('a track header of a version other than ffmpeg writes')
  tkhd.writeUInt32BE(TRUE_SIDE * 65536, 8 + 76)
  tkhd.writeUInt32BE(TRUE_SIDE * 65536, 8 + 80)
  const entry = boxAt(made, ['moov', 'trak', 'mdia', 'minf', 'stbl', 'stsd', 'av01'])
  entry.writeUInt16BE(TRUE_SIDE, 8 + 24)
  entry.writeUInt16BE(TRUE_SIDE, 8 + 26)
  const [ftyp, meta, moov, mdat] = ['ftyp', 'meta', 'moov', 'mdat'].map((type) => /** @type {Buffer} */ (top.get(type)))
  return Buffer.concat([/** @type {Buffer} */ (ftyp), /** @type {Buffer} */ (meta), free, /** @type {Buffer} */ (moov), /** @type {Buffer} */ (mdat)])
}

/**
 * The pictures, written into `folder` as a fixture each.
 * @param {string} folder
 * @returns {Promise<import('./fixtures.mjs').Fixture[]>}
 */
export async function makeLyingPictures(folder) {
  const list = [
    { key: 'lying-gif', name: 'lying.gif', mimeType: 'image/gif', bytes: gif() },
    { key: 'lying-jpeg', name: 'lying.jpg', mimeType: 'image/jpeg', bytes: await jpeg(folder) },
    { key: 'lying-avif', name: 'lying.avif', mimeType: 'image/avif', bytes: await avifGrid(folder) },
    { key: 'lying-avif-two-sizes', name: 'lying-two-sizes.avif', mimeType: 'image/avif', bytes: await avifTwoSizes(folder) },
    { key: 'lying-avif-track', name: 'lying-track.avif', mimeType: 'image/avif', bytes: await avifTrackPastFirstMiB(folder) },
  ]
  return Promise.all(
    list.map(async (item) => {
      const path = join(folder, `local-${item.name}`)
      await writeFile(path, item.bytes)
      return { ...item, path }
    }),
  )
}
