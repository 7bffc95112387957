import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { readPictureSize } from '../src/preview/generation/dimensions'
import { makeImageThumbnails, thumbnailGeometry, isPreviewableImage } from '../src/preview/generation/image'
import { ExpectedPreviewFailure } from '../src/preview/generation/types'
import { clipSize, clipWindow, lumaStats, makeVideoAssets, posterSize, sampleTimes, VIDEO_WAIT_MS } from '../src/preview/generation/video'
import { fitVideo, formatClock, spriteFrameAt } from '../src/preview/viewers/spriteFrame'
import { pdfFitScale, pdfZoomStep } from '../src/preview/pdf'
import { followListChange, neighbourIndex } from '../src/preview/browse'
import { avif, decoder, gif, jpeg, jpegSegments, png } from './support/pictures'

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

  // The engine keeps the whole decode behind a bitmap let go before it was drawn: each is drawn, then closed, before the next decode.
  it.each([
    ['both decode', [], ['decode 1', 'draw 1', 'close 1', 'decode 2', 'draw 2', 'close 2'], true],
    ['the second decode fails', [2], ['decode 1', 'draw 1', 'close 1', 'decode 2 failed'], false],
    ['the first decode fails', [1], ['decode 1 failed'], false],
  ])('%s: every bitmap made is drawn before it is closed', async (_, failing, expected, made) => {
    const life: string[] = []
    decoder({ failing, life })
    const thumbnails = await makeImageThumbnails(new Blob([png(4000, 3000)], { type: 'image/png' }))
    expect(life).toEqual(expected)
    expect(thumbnails !== null).toBe(made)
  })

  it.each([
    ['a picture whose header it cannot read', new Uint8Array(100), 'image/png'],
    ['a GIF whose 1 x 1 frame lies at (20000, 20000)', gif({ screen: [1, 1], frame: [20000, 20000, 1, 1] }), 'image/gif'],
    ['a JPEG with FF 00 before its frame header', jpeg(jpegSegments.strayBytes), 'image/jpeg'],
  ])('never decodes %s', async (_, bytes, type) => {
    const decodes = decoder()
    expect(await makeImageThumbnails(new Blob([bytes], { type }))).toBeNull()
    expect(decodes).toEqual([])
  })
})

describe('picture headers', () => {
  /** `count` boxes of 8 bytes each, with no content. */
  const emptyBoxes = (count: number) => new Uint8Array(count * 8).map((_, i) => [0, 0, 0, 8, 0x66, 0x72, 0x65, 0x65][i % 8]!)
  // AVIFs as real tools make them: three 320 x 240 frames (avifenc, ffmpeg); 64 x 48 with a quarter turn (avifenc).
  const fixture = (name: string) => new Uint8Array(readFileSync(join(__dirname, 'fixtures', name)))
  const webpLossless = new Uint8Array(
    [...'RIFF']
      .map((c) => c.charCodeAt(0))
      .concat(
        [0, 0, 0, 0],
        [...'WEBPVP8L'].map((c) => c.charCodeAt(0)),
        [0, 0, 0, 0, 0x2f, 0x2b, 0xc1, 0x31, 0x00, 0, 0, 0, 0, 0],
      ),
  )
  // Two entries: 32 x 32 and 256 x 256 (written 0).
  const ico = new Uint8Array([0, 0, 1, 0, 2, 0, 32, 32, ...new Array<number>(14).fill(0), 0, 0, ...new Array<number>(14).fill(0)])
  const { exif, xmp, strayBytes } = jpegSegments

  // Each with the size the decoders take from the file, or none where the reader cannot be sure of it.
  it.each([
    ['a PNG', png(65535, 1), { width: 65535, height: 1 }],
    ['an AVIF (its primary item)', avif(), { width: 6000, height: 4000 }],
    // The engine's AVIF decoder applies no turn (irot): it shows the picture as coded.
    ['an AVIF turned a quarter (as coded)', avif({ turned: true }), { width: 6000, height: 4000 }],
    ['an AVIF turned a quarter by avifenc (as coded)', fixture('turned-avifenc.avif'), { width: 64, height: 48 }],
    ['an AVIF cut short', avif().subarray(0, 60), null],
    // 8 MiB of empty boxes before the meta box: refused before they fill memory.
    ['an AVIF of countless empty boxes', new Uint8Array([...avif().subarray(0, 20), ...emptyBoxes(1 << 20), ...avif().subarray(20)]), null],
    ['an AVIF whose item list runs past the end', avif({ cutEntry: true }), null],
    [
      'an AVIF grid stated 1 x 1 (its output size, from idat)',
      avif({ type: 'grid', stated: [1, 1], grid: { width: 12000, height: 12000, in: 'idat' } }),
      { width: 12000, height: 12000 },
    ],
    [
      'an AVIF grid with 32-bit sides, turned (from the media data, as coded)',
      avif({ type: 'grid', stated: [1, 1], turned: true, grid: { width: 70000, height: 1000, wide: true, in: 'mdat' } }),
      { width: 70000, height: 1000 },
    ],
    ['an AVIF grid whose data lies past the file', avif({ type: 'grid', stated: [1, 1], grid: { width: 12000, height: 12000, in: 'past the end' } }), null],
    ['an AVIF grid without a location for its data', avif({ type: 'grid', stated: [1, 1] }), null],
    ['an AVIF whose primary item is an identity transform', avif({ type: 'iden', stated: [1, 1] }), null],
    ['an AVIF whose primary item is an overlay', avif({ type: 'iovl', stated: [1, 1] }), null],
    // Where an item states more than one size, the decoder takes the first its associations list, which need not be the container's first.
    [
      'an AVIF whose item states a second, larger size, associated first',
      avif({ stated: [100, 100], alsoStated: { size: [16384, 16384], associated: 'first' } }),
      { width: 16384, height: 16384 },
    ],
    [
      'an AVIF whose item states a second, smaller size, associated first',
      avif({ stated: [16384, 16384], alsoStated: { size: [100, 100], associated: 'first' } }),
      { width: 16384, height: 16384 },
    ],
    [
      'an AVIF whose item states two sizes, each the larger on one side',
      avif({ stated: [12000, 100], alsoStated: { size: [100, 9000], associated: 'second' } }),
      { width: 12000, height: 9000 },
    ],
    // Every picture the decoder builds for the primary item bounds it: its tiles and its alpha, not other items.
    [
      'an AVIF grid whose one tile states more than the grid',
      avif({ type: 'grid', stated: [100, 100], grid: { width: 100, height: 100, in: 'idat' }, other: { stated: [12000, 12000], as: 'tile' } }),
      { width: 12000, height: 12000 },
    ],
    ['an AVIF whose alpha item states more than its picture', avif({ stated: [100, 100], other: { stated: [12000, 12000], as: 'alpha' } }), { width: 12000, height: 12000 }],
    [
      'an AVIF holding a larger item that is neither its tile nor its alpha',
      avif({ stated: [100, 100], other: { stated: [12000, 12000], as: 'unrelated' } }),
      { width: 100, height: 100 },
    ],
    ['an AVIF grid stating more than its output', avif({ type: 'grid', stated: [12000, 12000], grid: { width: 6001, height: 6001, in: 'idat' } }), { width: 12000, height: 12000 }],
    // A sequence's decoder may take its track rather than its still item.
    [
      'an AVIF sequence whose track, past the first MiB, is larger than its still item',
      avif({ stated: [100, 100], track: { header: [10500, 10000], skip: 1 << 20 } }),
      { width: 10500, height: 10000 },
    ],
    [
      'an AVIF sequence whose AV1 sample entry states more than its track header',
      avif({ stated: [320, 240], track: { header: [320, 240], entry: [16384, 16384] } }),
      { width: 16384, height: 16384 },
    ],
    ['an AVIF sequence whose only track is not AV1 (never decoded)', avif({ stated: [320, 240], track: { header: [16384, 16384], format: 'mp4v' } }), { width: 320, height: 240 }],
    ['an AVIF sequence without items (its track alone)', avif({ noItems: true, track: { header: [640, 480] } }), { width: 640, height: 480 }],
    ['an AVIF sequence whose still item has no size read here', avif({ type: 'iden', stated: [1, 1], track: { header: [320, 240] } }), null],
    ['an animated AVIF made by avifenc (with an alpha track)', fixture('animated-avifenc.avif'), { width: 320, height: 240 }],
    ['an animated AVIF made by ffmpeg', fixture('animated-ffmpeg.avif'), { width: 320, height: 240 }],
    ['an icon (its largest picture)', ico, { width: 256, height: 256 }],
    ['a JPEG', jpeg(exif(1)), { width: 4000, height: 3000 }],
    ['a JPEG turned a quarter', jpeg(exif(6)), { width: 3000, height: 4000 }],
    ['a JPEG turned a quarter, with XMP after the Exif', jpeg(exif(6), xmp), { width: 3000, height: 4000 }],
    ['a JPEG with FF 00 before its frame header', jpeg(strayBytes), null],
    ['a GIF', gif(), { width: 300, height: 200 }],
    ['a GIF whose first frame is larger than its screen', gif({ screen: [1, 1], frame: [0, 0, 12000, 12000] }), { width: 12000, height: 12000 }],
    ['a GIF whose 1 x 1 frame lies at (20000, 20000)', gif({ screen: [1, 1], frame: [20000, 20000, 1, 1] }), { width: 20001, height: 20001 }],
    ['a GIF87a whose frame is larger than its screen', gif({ version: '87a', screen: [1, 1], frame: [0, 0, 300, 200] }), { width: 300, height: 200 }],
    ['a GIF cut before its first frame', gif({ cut: true }), null],
    ['a lossless WebP', webpLossless, { width: 300, height: 200 }],
    ['no picture', new Uint8Array(40), null],
  ])('%s', async (_, bytes, size) => {
    expect(await readPictureSize(new Blob([bytes]))).toEqual(size)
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
