// Pictures whose first header states a small size while the engine's decoders take a far larger one
// from elsewhere in the file: one a format the page reads sizes of. Each is a valid file the engine
// would decode at its true size; none is over a few kilobytes.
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
 * An AVIF whose primary item is a 6 x 6 grid of 2048 x 2048 tiles (one picture made by ffmpeg, its
 * data shared by the 36 tiles) with an output of TRUE_SIDE square, while the grid states 1 x 1.
 * @param {string} folder
 */
async function avif(folder) {
  const path = join(folder, 'lying-tile.avif')
  const tile = 2048
  await run('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-y',
    '-f',
    'lavfi',
    '-i',
    `color=c=gray:s=${tile}x${tile}`,
    '-frames:v',
    '1',
    '-c:v',
    'libaom-av1',
    '-cpu-used',
    '8',
    '-still-picture',
    '1',
    '-pix_fmt',
    'yuv420p',
    path,
  ])
  const made = await readFile(path)
  const top = boxesOf(made, 0, made.length)
  const meta = /** @type {Buffer} */ (top.get('meta'))
  const iprp = /** @type {Buffer} */ (boxesOf(meta, 12, meta.length).get('iprp'))
  const ipco = /** @type {Buffer} */ (boxesOf(iprp, 8, iprp.length).get('ipco'))
  const properties = boxesOf(ipco, 8, ipco.length)
  const tileData = /** @type {Buffer} */ (top.get('mdat')).subarray(8)
  const side = Math.ceil(TRUE_SIDE / tile)
  const tiles = Array.from({ length: side * side }, (_, i) => i + 2)
  const gridData = [0, 0, side - 1, side - 1, ...u16(TRUE_SIDE), ...u16(TRUE_SIDE)]
  const ftyp = box('ftyp', text('avif'), [0, 0, 0, 0], text('avifmif1miaf'))
  /** @param {number} id @param {string} type */
  const infe = (id, type) => box('infe', [2, 0, 0, 0], u16(id), [0, 0], text(type), [0])
  // Properties: 1 the grid's stated 1 x 1, 2 a tile's size, 3 its coding, 4 its channels.
  /** @param {number} dataOffset */
  const metaBox = (dataOffset) =>
    box(
      'meta',
      [0, 0, 0, 0],
      box('hdlr', [0, 0, 0, 0], [0, 0, 0, 0], text('pict'), new Array(13).fill(0)),
      box('pitm', [0, 0, 0, 0], u16(1)),
      box('iinf', [0, 0, 0, 0], u16(1 + tiles.length), infe(1, 'grid'), ...tiles.map((id) => infe(id, 'av01'))),
      box('iref', [0, 0, 0, 0], box('dimg', u16(1), u16(tiles.length), ...tiles.map(u16))),
      box(
        'iloc',
        [1, 0, 0, 0],
        [0x44, 0],
        u16(1 + tiles.length),
        [...u16(1), ...u16(1), ...u16(0), ...u16(1), ...u32(0), ...u32(gridData.length)],
        ...tiles.map((id) => [...u16(id), ...u16(0), ...u16(0), ...u16(1), ...u32(dataOffset), ...u32(tileData.length)]),
      ),
      box('idat', gridData),
      box(
        'iprp',
        box(
          'ipco',
          box('ispe', [0, 0, 0, 0], u32(1), u32(1)),
          box('ispe', [0, 0, 0, 0], u32(tile), u32(tile)),
          /** @type {Buffer} */ (properties.get('av1C')),
          /** @type {Buffer} */ (properties.get('pixi')),
        ),
        box('ipma', [0, 0, 0, 0], u32(1 + tiles.length), [...u16(1), 2, 1, 4], ...tiles.map((id) => [...u16(id), 3, 2, 0x83, 4])),
      ),
    )
  const dataOffset = ftyp.length + metaBox(0).length + 8
  return Buffer.from([...ftyp, ...metaBox(dataOffset), ...box('mdat', tileData)])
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
    { key: 'lying-avif', name: 'lying.avif', mimeType: 'image/avif', bytes: await avif(folder) },
  ]
  return Promise.all(
    list.map(async (item) => {
      const path = join(folder, `local-${item.name}`)
      await writeFile(path, item.bytes)
      return { ...item, path }
    }),
  )
}
