import { afterEach, describe, expect, it, vi } from 'vitest'
import { pictureSizeOf } from '../src/preview/generation/dimensions'
import { makeImageThumbnails, thumbnailGeometry, isPreviewableImage } from '../src/preview/generation/image'
import { ExpectedPreviewFailure } from '../src/preview/generation/types'
import { clipSize, clipWindow, lumaStats, makeVideoAssets, posterSize, sampleTimes, VIDEO_WAIT_MS } from '../src/preview/generation/video'
import { fitVideo, formatClock, spriteFrameAt } from '../src/preview/viewers/spriteFrame'
import { pdfFitScale, pdfZoomStep } from '../src/preview/pdf'
import { followListChange, neighbourIndex } from '../src/preview/browse'
import { decoder, png } from './support/pictures'

describe('picture thumbnails', () => {
  it.each([
    [4000, 3000, { decodeWidth: 128, decodeHeight: 96, x: -16, y: 0 }, { width: 400, height: 300 }],
    [300, 200, { decodeWidth: 144, decodeHeight: 96, x: -24, y: 0 }, { width: 300, height: 200 }],
    [240, 320, { decodeWidth: 96, decodeHeight: 128, x: 0, y: -16 }, { width: 240, height: 320 }],
    // A long, thin picture is decoded at most 1024 px long for the list: its middle stripe, centred.
    [10, 5000, { decodeWidth: 2, decodeHeight: 1024, x: 47, y: -464 }, { width: 1, height: 400 }],
    [65535, 1, { decodeWidth: 1024, decodeHeight: 1, x: -464, y: 47 }, { width: 400, height: 1 }],
    [1, 65535, { decodeWidth: 1, decodeHeight: 1024, x: 47, y: -464 }, { width: 1, height: 400 }],
  ])('%i x %i', (w, h, list, preview) => {
    const geometry = thumbnailGeometry(w, h)
    expect(geometry.list).toEqual(list)
    expect({ width: geometry.preview.width, height: geometry.preview.height }).toEqual(preview)
  })

  it.each([
    ['image/png', true],
    ['IMAGE/JPEG', true],
    ['image/svg+xml', false],
    ['image/heic', false],
    ['image/heif', false],
    ['image/tiff', false],
    ['video/mp4', false],
    [null, false],
  ])('%s previewable: %s', (mime, ok) => {
    expect(isPreviewableImage(mime)).toBe(ok)
  })
})

describe('video frames', () => {
  it('samples ten frames of a minute at 3, 9, … 57 s', () => {
    expect(sampleTimes(10, 60)).toEqual([3, 9, 15, 21, 27, 33, 39, 45, 51, 57])
  })

  it.each([
    [8, 0.4, []],
    [8, 0.3, []],
    [8, 1, [0.25, 0.75]],
    [10, 2.2, [0.275, 0.825, 1.375, 1.925]],
    [8, 0.5, [0.125, 0.375]],
  ])('%i wanted of %f s', (wanted, duration, times) => {
    expect(sampleTimes(wanted, duration).map((t) => Math.round(t * 1000) / 1000)).toEqual(times)
  })

  it.each([
    [1920, 1080, { width: 640, height: 360 }, { width: 480, height: 270 }],
    [1080, 1920, { width: 203, height: 360 }, { width: 152, height: 270 }],
    [320, 240, { width: 640, height: 360 }, { width: 320, height: 240 }],
    [3, 1, { width: 640, height: 360 }, { width: 4, height: 2 }],
  ])('%i x %i: poster and clip', (w, h, poster, clip) => {
    expect(posterSize(w, h)).toEqual(poster)
    expect(clipSize(w, h)).toEqual(clip)
  })

  it('cuts the clip from the middle', () => {
    expect(clipWindow(60)).toEqual({ start: 27, length: 6, frames: 90 })
    expect(clipWindow(2)).toEqual({ start: 0, length: 2, frames: 30 })
    expect(clipWindow(0.01)).toEqual({ start: 0, length: 0.01, frames: 1 })
  })

  it('measures luma and its entropy', () => {
    const black = new Uint8ClampedArray(4 * 4).fill(0)
    expect(lumaStats(black)).toEqual({ meanLuma: 0, entropy: 0 })
    const halves = new Uint8ClampedArray([0, 0, 0, 255, 255, 255, 255, 255])
    expect(lumaStats(halves)).toEqual({ meanLuma: 127.5, entropy: 1 })
  })
})

describe('player helpers', () => {
  const sprite = { url: 'u', width: 1600, height: 90, columns: 10, rows: 1, timesMs: [3000, 9000, 15000, 21000, 27000, 33000, 39000, 45000, 51000, 57000] }

  it.each([
    [0, 0, 0],
    [0.5, -640, 30],
    [1, -1440, 60],
    [2, -1440, 60],
  ])('sprite frame at %f', (fraction, x, time) => {
    const frame = spriteFrameAt(sprite, fraction, 60)
    expect(frame).toMatchObject({ x, y: 0, width: 160, height: 90, time })
  })

  it('fits and labels', () => {
    expect(fitVideo(1000, 300, 16 / 9)).toEqual({ width: 533, height: 300 })
    expect(fitVideo(400, 900, 16 / 9)).toEqual({ width: 400, height: 225 })
    expect(formatClock(75.9)).toBe('1:15')
  })

  it('scales PDF pages', () => {
    expect(pdfFitScale(0, 612)).toBeCloseTo(752 / 612)
    expect(pdfFitScale(3000, 612)).toBe(2)
    expect(pdfFitScale(200, 612)).toBe(0.5)
    expect(pdfZoomStep(1, 1)).toBe(1.25)
    expect(pdfZoomStep(0.3, -1)).toBe(0.25)
    expect(pdfZoomStep(3.9, 1)).toBe(4)
    expect(pdfZoomStep(1.2345, 1)).toBe(1.48)
  })
})

describe('browsing', () => {
  const file = (id: string) => ({ id, name: id, type: 'FILE' })
  it('wraps around and needs two entries', () => {
    expect(neighbourIndex(2, 3, 1)).toBe(0)
    expect(neighbourIndex(0, 3, -1)).toBe(2)
    expect(neighbourIndex(0, 1, 1)).toBeNull()
  })

  it('follows a changed list', () => {
    const list = [file('a'), file('b'), file('c')]
    expect(followListChange(list, 'b', 0)?.id).toBe('b')
    expect(followListChange([file('a'), file('c')], 'b', 1)?.id).toBe('c')
    expect(followListChange([file('a')], 'c', 2)?.id).toBe('a')
    expect(followListChange([], 'a', 0)).toBeNull()
  })
})

describe('picture decodes', () => {
  afterEach(() => {
    vi.restoreAllMocks()
    vi.unstubAllGlobals()
  })

  it.each([
    [
      65535,
      1,
      [
        { width: 1024, height: 1 },
        { width: 400, height: 1 },
      ],
    ],
    [
      1,
      65535,
      [
        { width: 1, height: 1024 },
        { width: 1, height: 400 },
      ],
    ],
    [20000, 20000, []],
  ])('%i x %i: the decodes asked for are %j', async (width, height, asked) => {
    const decodes = decoder()
    const made = await makeImageThumbnails(new Blob([png(width, height, 141)], { type: 'image/png' }))
    expect(decodes.map(({ width, height }) => ({ width, height }))).toEqual(asked)
    expect(made === null).toBe(asked.length === 0)
  })

  it('never decodes a picture whose header it cannot read', async () => {
    const decodes = decoder()
    expect(await makeImageThumbnails(new Blob([new Uint8Array(100)], { type: 'image/png' }))).toBeNull()
    expect(decodes).toEqual([])
  })
})

describe('picture headers', () => {
  const jpeg = (orientation: number) => {
    // SOI, APP1 Exif (big-endian TIFF, one IFD entry: orientation), SOF0 of 4000 x 3000.
    const exif = [0x45, 0x78, 0x69, 0x66, 0, 0, 0x4d, 0x4d, 0, 0x2a, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, orientation, 0, 0, 0, 0, 0, 0]
    const app1 = [0xff, 0xe1, 0, exif.length + 2, ...exif]
    const sof = [0xff, 0xc0, 0, 17, 8, 0x0b, 0xb8, 0x0f, 0xa0, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1]
    return new Uint8Array([0xff, 0xd8, ...app1, ...sof])
  }
  const gif = new Uint8Array([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x2c, 0x01, 0xc8, 0x00])
  const webpLossless = new Uint8Array(
    [...'RIFF']
      .map((c) => c.charCodeAt(0))
      .concat(
        [0, 0, 0, 0],
        [...'WEBPVP8L'].map((c) => c.charCodeAt(0)),
        [0, 0, 0, 0, 0x2f, 0x2b, 0xc1, 0x31, 0x00, 0, 0, 0, 0, 0],
      ),
  )

  const text = (value: string) => [...value].map((c) => c.charCodeAt(0))
  const u32 = (n: number) => [n >>> 24, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff]
  const box = (type: string, ...content: number[][]) => {
    const body = content.flat()
    return [...u32(8 + body.length), ...text(type), ...body]
  }
  /** An AVIF whose primary item (2) has a 6000 x 4000 ispe (and, when turned, an irot); item 1's 512 x 512 tile comes first. A cut entry: one more item announced than the box holds. */
  const avif = (turned: boolean, { cutEntry = false } = {}) =>
    new Uint8Array([
      ...box('ftyp', text('avif'), [0, 0, 0, 0], text('mif1')),
      ...box(
        'meta',
        [0, 0, 0, 0],
        box('pitm', [0, 0, 0, 0], [0, 2]),
        box(
          'iprp',
          box('ipco', box('ispe', [0, 0, 0, 0], u32(512), u32(512)), box('ispe', [0, 0, 0, 0], u32(6000), u32(4000)), box('irot', [1])),
          box('ipma', [0, 0, 0, 0], u32(cutEntry ? 3 : 2), [0, 1, 1, 0x81], [0, 2, ...(turned ? [2, 0x82, 0x83] : [1, 0x82])], cutEntry ? [0] : []),
        ),
      ),
    ])
  // Two entries: 32 x 32 and 256 x 256 (written 0).
  const ico = new Uint8Array([0, 0, 1, 0, 2, 0, 32, 32, ...new Array<number>(14).fill(0), 0, 0, ...new Array<number>(14).fill(0)])

  it.each([
    ['a PNG', png(65535, 1), { width: 65535, height: 1 }],
    ['an AVIF (its primary item)', avif(false), { width: 6000, height: 4000 }],
    ['an AVIF turned a quarter', avif(true), { width: 4000, height: 6000 }],
    ['an AVIF cut short', avif(false).subarray(0, 60), null],
    ['an icon (its largest picture)', ico, { width: 256, height: 256 }],
    ['an AVIF whose item list runs past the end', avif(false, { cutEntry: true }), null],
    ['a JPEG', jpeg(1), { width: 4000, height: 3000 }],
    ['a JPEG turned a quarter', jpeg(6), { width: 3000, height: 4000 }],
    ['a GIF', gif, { width: 300, height: 200 }],
    ['a lossless WebP', webpLossless, { width: 300, height: 200 }],
    ['no picture', new Uint8Array(40), null],
  ])('%s', (_, bytes, size) => {
    expect(pictureSizeOf(bytes)).toEqual(size)
  })
})

describe('a video without a picture', () => {
  it('is content that cannot be previewed (a sound-only file): the failure record, no error report', async () => {
    vi.useFakeTimers()
    try {
      const element = document.createElement('video')
      Object.defineProperty(element, 'duration', { value: 12 })
      vi.spyOn(document, 'createElement').mockReturnValue(element)
      const made = makeVideoAssets('http://127.0.0.1:1/s/file/song.mp4', { userId: 'A' })
      const outcome = expect(made).rejects.toEqual(new ExpectedPreviewFailure('视频没有画面'))
      element.dispatchEvent(new Event('loadedmetadata'))
      await vi.advanceTimersByTimeAsync(VIDEO_WAIT_MS)
      await outcome
    } finally {
      vi.useRealTimers()
      vi.restoreAllMocks()
    }
  })
})
