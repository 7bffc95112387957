import { describe, expect, it } from 'vitest'
import { crumbView, trailAfterOpening, type Crumb } from '../src/files/breadcrumb'
import { placeHoverPreview, insideZone } from '../src/files/hoverGeometry'
import { nodeMenuItems } from '../src/files/nodeMenu'
import { hasThumbnail, listThumbnailOf, tileMediaOf } from '../src/files/tileMedia'
import { videoPosterOf, videoSizeOf, videoSpriteOf } from '../src/preview/record'
import { failureLines } from '../src/files/uploadFlow'

const crumbs = (...names: string[]): Crumb[] => names.map((name) => ({ id: `id-${name}`, name }))

describe('breadcrumb', () => {
  it('shows three entries whole and collapses five into first, two hidden and the last two', () => {
    expect(crumbView(crumbs('a', 'b', 'c'))).toEqual({ kind: 'full', entries: crumbs('a', 'b', 'c') })
    expect(crumbView([])).toEqual({ kind: 'full', entries: [] })
    expect(crumbView(crumbs('a', 'b', 'c', 'd', 'e'))).toEqual({ kind: 'collapsed', first: crumbs('a')[0], hidden: crumbs('b', 'c'), last: crumbs('d', 'e') })
    expect(crumbView(crumbs('a', 'b', 'c', 'd'))).toMatchObject({ hidden: crumbs('b') })
  })

  it.each([
    ['appends a child', crumbs('a', 'b'), { id: 'id-c', name: 'c' }, false, crumbs('a', 'b', 'c')],
    ['cuts after a folder already on the trail', crumbs('a', 'b', 'c'), { id: 'id-a', name: 'a' }, false, crumbs('a')],
    ['makes a folder from search results the only entry', crumbs('a', 'b'), { id: 'id-x', name: 'x' }, true, crumbs('x')],
  ])('%s', (_name, trail, folder, fromSearch, expected) => {
    expect(trailAfterOpening(trail, folder, fromSearch)).toEqual(expected)
  })
})

describe('tile media', () => {
  const asset = (url: string, width = 10, height = 20) => ({ key: `k/${url}`, url, width, height })

  it('prefers the poster with its clip, then the preview picture, then the list picture', () => {
    expect(tileMediaOf({ v: 1, status: 'ready', video: { poster: asset('p.webp', 640, 360), clip: asset('c.mp4') } })).toEqual({
      src: 'p.webp',
      width: 640,
      height: 360,
      video: true,
      clip: 'c.mp4',
    })
    expect(tileMediaOf({ v: 1, status: 'ready', list: asset('l.webp', 96, 96), preview: asset('pv.webp', 400, 300) })).toEqual({
      src: 'pv.webp',
      width: 400,
      height: 300,
      video: false,
      clip: null,
    })
    expect(tileMediaOf({ list: asset('l.webp', 96, 96) })?.src).toBe('l.webp')
    // A clip without a poster still plays over the picture.
    expect(tileMediaOf({ preview: asset('pv.webp'), video: { clip: asset('c.mp4') } })).toMatchObject({ src: 'pv.webp', video: false, clip: 'c.mp4' })
  })

  it.each([null, undefined, 'text', { v: 1, status: 'none' }, { list: { key: 'k', width: 1, height: 1 } }, { video: { poster: { url: '' } } }])(
    'gives no media for %j',
    (preview) => {
      expect(tileMediaOf(preview)).toBeNull()
      expect(hasThumbnail(preview)).toBe(false)
    },
  )

  it('list rows prefer the list picture, then the poster; a thumbnail is a list picture or a poster', () => {
    expect(listThumbnailOf({ list: asset('l'), preview: asset('pv'), video: { poster: asset('p') } })?.url).toBe('l')
    expect(listThumbnailOf({ preview: asset('pv'), video: { poster: asset('p') } })?.url).toBe('p')
    expect(listThumbnailOf({ preview: asset('pv') })?.url).toBe('pv')
    expect(hasThumbnail({ preview: asset('pv') })).toBe(false)
    expect(hasThumbnail({ video: { poster: asset('p') } })).toBe(true)
  })
})

describe('video record as the player reads it', () => {
  const sprite = { key: 's', url: 's.jpg', width: 1600, height: 90, columns: 10, rows: 1, timesMs: [3000, 9000] }

  it.each([
    [
      'a whole record',
      { v: 1, status: 'ready', video: { poster: { url: 'p.jpg', width: 640, height: 360 }, clip: { url: 'c.mp4', width: 480, height: 270 }, sprite } },
      'p.jpg',
      { width: 480, height: 270 },
      's.jpg',
    ],
    [
      'a partial one: the poster gives the size',
      { v: 1, status: 'partial', video: { poster: { url: 'p.jpg', width: 203, height: 360 }, sprite } },
      'p.jpg',
      { width: 203, height: 360 },
      's.jpg',
    ],
    [
      'a sprite without frame times and a poster without address',
      { v: 1, status: 'partial', video: { poster: { width: 640, height: 360 }, sprite: { ...sprite, timesMs: [] } } },
      undefined,
      { width: 640, height: 360 },
      undefined,
    ],
    ['no record', null, undefined, null, undefined],
  ])('%s', (_name, preview, poster, size, spriteUrl) => {
    expect(videoPosterOf(preview)?.url).toBe(poster)
    expect(videoSizeOf(preview)).toEqual(size)
    expect(videoSpriteOf(preview)?.url).toBe(spriteUrl)
    // The tile shows the same poster the player does.
    expect(tileMediaOf(preview)?.src).toBe(poster)
  })
})

describe('hover preview geometry', () => {
  const row = { left: 100, top: 300, right: 900, bottom: 340 }

  it('shows a square of 2000 x 2000 in a window 800 high at 320 x 320', () => {
    const place = placeHoverPreview(2000, 2000, row, 16, { width: 1280, height: 800 })
    expect(place).toMatchObject({ width: 320, mediaHeight: 320 })
    expect(place.left).toBe(900 - 16 - 320)
    expect(place.top).toBe(320 - (320 + 38) / 2)
  })

  it('limits very tall media to 60 % of the window height', () => {
    const place = placeHoverPreview(500, 5000, row, 0, { width: 1280, height: 800 })
    expect(place.mediaHeight).toBe(480)
    expect(place.width).toBe(48)
  })

  it('keeps the box inside a small window', () => {
    const place = placeHoverPreview(1000, 1000, { left: 0, top: 0, right: 100, bottom: 40 }, 0, { width: 300, height: 90 })
    // 0.6 x 90 = 54 high; 54 + 38 > 90 - 32, so the media takes the window height less 70.
    expect(place).toMatchObject({ mediaHeight: 20, width: 20, left: 80, top: 16 })
  })

  it('counts the zone from the anchor left to the zone end right', () => {
    expect(insideZone(150, 320, row, 600)).toBe(true)
    expect(insideZone(700, 320, row, 600)).toBe(false)
    expect(insideZone(150, 350, row, 600)).toBe(false)
  })
})

describe('node menu items', () => {
  it.each([
    ['a file offers everything', { type: 'FILE' }, [], ['share', 'copyLink', 'rename', 'move', 'delete']],
    ['a folder has no link', { type: 'FOLDER' }, [], ['share', 'rename', 'move', 'delete']],
    ['a protected folder offers share only', { type: 'FOLDER', protectedRole: 'system' }, [], ['share']],
    ['hidden items stay out', { type: 'FILE' }, ['share', 'copyLink'], ['rename', 'move', 'delete']],
    ['a protected folder with share hidden offers nothing', { type: 'FOLDER', protectedRole: 'system' }, ['share'], []],
  ] as const)('%s', (_name, node, hide, expected) => {
    expect(nodeMenuItems(node, [...hide])).toEqual(expected)
  })
})

describe('failure lines', () => {
  const t = (key: string, params?: Record<string, unknown>) => `${key}:${params?.count}`
  it('shows three lines and counts the rest', () => {
    expect(failureLines(['a', 'b', 'c', 'd', 'e'], t)).toBe('a\nb\nc\nfiles.toast.moreFailures:2')
    expect(failureLines(['a', 'b', 'c'], t)).toBe('a\nb\nc')
  })
})
