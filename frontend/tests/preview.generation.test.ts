import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../src/api/errors'
import type { EncodedAsset, PreviewContext, PreviewNode } from '../src/preview/generation'

const reportError = vi.fn()
vi.mock('../src/telemetry/reporter', () => ({ reportError: (...args: unknown[]) => reportError(...args) }))

const makeImageThumbnails = vi.fn()
vi.mock('../src/preview/generation/image', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../src/preview/generation/image')>()),
  makeImageThumbnails: (blob: Blob) => makeImageThumbnails(blob),
}))
const makeVideoAssets = vi.fn()
vi.mock('../src/preview/generation/video', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../src/preview/generation/video')>()),
  makeVideoAssets: (url: string, reported: unknown) => makeVideoAssets(url, reported),
}))

const { generateImagePreview, generateVideoPreview, regeneratePreview, generatePreviewAfterUpload, ExpectedPreviewFailure } = await import('../src/preview/generation')

const asset = (contentType: string, width: number, height: number, size = 10): EncodedAsset => ({
  blob: new Blob([new Uint8Array(size)], { type: contentType }),
  contentType,
  width,
  height,
})

interface Options {
  lease?: { acquired: boolean; token: string | null } | Error
  presign?: (assets: Array<{ slot: string }>) => Array<{ slot: string; url: string; key: string }>
  patchFails?: boolean
  putFails?: boolean
  /** The records the service holds now, by node id (none: no record). */
  held?: Record<string, unknown>
}

/** A recording stand-in for the service API and the PUT of preview objects. */
function service(options: Options = {}) {
  const calls: Array<[string, ...unknown[]]> = []
  const context: PreviewContext = {
    api: {
      files: {
        async claimPreviewLease(id, group) {
          calls.push(['claim', id, group])
          if (options.lease instanceof Error) throw options.lease
          return options.lease ?? { acquired: true, token: 'lease-1' }
        },
        async releasePreviewLease(id, group, token) {
          calls.push(['release', id, group, token])
          throw new ApiError(409, 'gone')
        },
        async presignPreview(id, assets) {
          calls.push(['presign', id, assets])
          const answer = options.presign ? options.presign(assets) : assets.map((a) => ({ slot: a.slot, url: `https://s3/${a.slot}`, key: `previews/${id}/${a.slot}` }))
          return { uploads: answer }
        },
        async updatePreview(id, preview) {
          calls.push(['patch', id, preview])
          if (options.patchFails) throw new ApiError(500, 'down')
        },
        async accessUrl(id) {
          calls.push(['accessUrl', id])
          return { url: `https://s3/object/${id}` }
        },
        async list(parentId) {
          calls.push(['list', parentId])
          const items = ['n1', 'v1', 'a', 'b'].map((id) => ({ id, preview: options.held?.[id] ?? null }))
          return { items, total: items.length }
        },
      },
    },
    async put(url, contentType, blob) {
      calls.push(['put', url, contentType, blob.size])
      if (options.putFails) throw new Error('PUT failed')
    },
  }
  const patches = () => calls.filter((c) => c[0] === 'patch').map((c) => c[2])
  return { context, calls, patches }
}

const picture = (extra: Partial<PreviewNode> = {}): PreviewNode => ({ id: 'n1', name: 'a.png', parentId: null, mimeType: 'image/png', size: '100', ...extra })
const clip = (extra: Partial<PreviewNode> = {}): PreviewNode => ({ id: 'v1', name: 'v.mp4', parentId: null, mimeType: 'video/mp4', size: '100', ...extra })
const bytes = () => Promise.resolve(new Blob([new Uint8Array(4)], { type: 'image/png' }))

beforeEach(() => {
  reportError.mockReset()
  makeImageThumbnails.mockReset()
  makeVideoAssets.mockReset()
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
})
afterEach(() => vi.restoreAllMocks())

describe('generateImagePreview', () => {
  it('uploads both thumbnails under the lease and writes the picture record', async () => {
    makeImageThumbnails.mockResolvedValue({ list: asset('image/webp', 96, 96, 7), preview: asset('image/webp', 400, 300, 9) })
    const { context, calls, patches } = service()
    await generateImagePreview(context, picture(), bytes)
    expect(calls.map((c) => c[0])).toEqual(['claim', 'presign', 'put', 'put', 'patch', 'release'])
    expect(calls[0]).toEqual(['claim', 'n1', 'cloud'])
    expect(calls[1]![2]).toEqual([
      { slot: 'list', contentType: 'image/webp', size: 7 },
      { slot: 'preview', contentType: 'image/webp', size: 9 },
    ])
    expect(calls.at(-1)).toEqual(['release', 'n1', 'cloud', 'lease-1'])
    expect(patches()).toEqual([
      {
        v: 1,
        status: 'ready',
        list: { key: 'previews/n1/list', width: 96, height: 96 },
        preview: { key: 'previews/n1/preview', width: 400, height: 300 },
      },
    ])
  })

  it('makes nothing while another client holds the lease', async () => {
    const { context, calls } = service({ lease: { acquired: false, token: null } })
    await generateImagePreview(context, picture(), bytes)
    expect(calls.map((c) => c[0])).toEqual(['claim'])
    expect(makeImageThumbnails).not.toHaveBeenCalled()
  })

  it('goes on without a lease when the lease service fails', async () => {
    makeImageThumbnails.mockResolvedValue({ list: asset('image/jpeg', 96, 96), preview: asset('image/jpeg', 300, 200) })
    const { context, calls } = service({ lease: new ApiError(0, 'offline') })
    await generateImagePreview(context, picture(), bytes)
    expect(calls.map((c) => c[0])).toEqual(['claim', 'presign', 'put', 'put', 'patch'])
  })

  it.each([
    ['SVG', picture({ mimeType: 'image/svg+xml' }), bytes, null, '不支持的图片类型', false, true],
    ['HEIC', picture({ mimeType: 'image/heic' }), bytes, null, '不支持的图片类型', false, true],
    ['undecodable', picture(), bytes, null, '源图无法解码生成预览（格式或分辨率超出限制）', false, true],
    ['no bytes', picture(), () => Promise.resolve(null), null, '未能读取源文件字节', true, false],
  ])('%s: failure record only for the content, reported only when unforeseen', async (_, node, getBytes, thumbs, message, reported, recorded) => {
    makeImageThumbnails.mockResolvedValue(thumbs)
    const { context, patches } = service()
    await expect(generateImagePreview(context, node, getBytes)).rejects.toThrow(message)
    expect(patches()).toEqual(recorded ? [{ v: 1, status: 'none' }] : [])
    expect(reportError).toHaveBeenCalledTimes(reported ? 1 : 0)
    if (reported) expect(reportError.mock.calls[0]![1]).toEqual({ source: 'preview:image' })
    expect(console.warn).toHaveBeenCalledWith(`[preview] ${node.name} 未生成预览：`, expect.any(Error))
  })

  it('refuses an answer for a slot it did not ask for', async () => {
    makeImageThumbnails.mockResolvedValue({ list: asset('image/webp', 96, 96), preview: asset('image/webp', 1, 1) })
    const { context, patches } = service({ presign: () => [{ slot: 'poster', url: 'https://s3/x', key: 'k' }] })
    await expect(generateImagePreview(context, picture(), bytes)).rejects.toThrow('预签名槽位不匹配：poster')
    expect(patches()).toEqual([])
  })

  it('an undecodable picture keeps the usable record the service holds now, though its row had none', async () => {
    makeImageThumbnails.mockResolvedValue(null)
    const good = { v: 1, status: 'ready', list: { key: 'k', width: 96, height: 96 } }
    const { context, patches } = service({ held: { n1: good } })
    await expect(generateImagePreview(context, picture({ preview: null }), bytes)).rejects.toBeInstanceOf(ExpectedPreviewFailure)
    expect(patches()).toEqual([])
  })

  it('a failed attempt keeps a usable record instead of writing "none"', async () => {
    makeImageThumbnails.mockResolvedValue({ list: asset('image/webp', 96, 96), preview: asset('image/webp', 1, 1) })
    const good = { v: 1, status: 'ready', list: { key: 'k', width: 96, height: 96, url: 'https://x' } }
    const { context, patches } = service({ putFails: true })
    await expect(generateImagePreview(context, picture({ preview: good }), bytes)).rejects.toThrow('PUT failed')
    expect(patches()).toEqual([])
    expect(reportError).toHaveBeenCalledTimes(1)
  })

  it('rejects with the generation error even when the failure record cannot be written', async () => {
    makeImageThumbnails.mockResolvedValue(null)
    const { context } = service({ patchFails: true })
    await expect(generateImagePreview(context, picture(), bytes)).rejects.toBeInstanceOf(ExpectedPreviewFailure)
  })

  it('runs one picture at a time through the queue', async () => {
    const order: string[] = []
    let release!: () => void
    const gate = new Promise<void>((resolve) => (release = resolve))
    makeImageThumbnails.mockImplementation(async (blob: Blob) => {
      order.push(`start ${blob.size}`)
      if (blob.size === 1) await gate
      order.push(`end ${blob.size}`)
      return { list: asset('image/webp', 96, 96), preview: asset('image/webp', 1, 1) }
    })
    const { context } = service()
    const first = generateImagePreview(context, picture({ id: 'a' }), async () => new Blob([new Uint8Array(1)]))
    const second = generateImagePreview(context, picture({ id: 'b' }), async () => new Blob([new Uint8Array(2)]))
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(order).toEqual(['start 1'])
    release()
    await Promise.all([first, second])
    expect(order).toEqual(['start 1', 'end 1', 'start 2', 'end 2'])
  })
})

describe('generateVideoPreview', () => {
  const poster = asset('image/webp', 640, 360)
  const sprite = { ...asset('image/webp', 1600, 90), columns: 10, rows: 1, timesMs: [3000, 9000] }
  const made = { ...asset('video/mp4', 480, 270), durationMs: 6000 }

  it('uploads what was made, in slot order, and is "ready" with poster and clip', async () => {
    makeVideoAssets.mockResolvedValue({ poster, sprite, clip: made })
    const { context, calls, patches } = service()
    await generateVideoPreview(context, clip(), { url: 'http://127.0.0.1:1/m/file/v.mp4' })
    expect(makeVideoAssets).toHaveBeenCalledWith('http://127.0.0.1:1/m/file/v.mp4', {})
    expect((calls.find((c) => c[0] === 'presign')![2] as Array<{ slot: string }>).map((a) => a.slot)).toEqual(['poster', 'sprite', 'clip'])
    expect(patches()).toEqual([
      {
        v: 1,
        status: 'ready',
        video: {
          poster: { key: 'previews/v1/poster', width: 640, height: 360 },
          clip: { key: 'previews/v1/clip', width: 480, height: 270, durationMs: 6000 },
          sprite: { key: 'previews/v1/sprite', width: 1600, height: 90, columns: 10, rows: 1, timesMs: [3000, 9000] },
        },
      },
    ])
  })

  it.each([
    ['no encoder', { poster, sprite, clip: null }, ['poster', 'sprite']],
    ['all frames dark', { poster: null, sprite: null, clip: made }, ['clip']],
  ])('is "partial" with %s', async (_, assets, slots) => {
    makeVideoAssets.mockResolvedValue(assets)
    const { context, patches } = service()
    await generateVideoPreview(context, clip(), { url: 'u' })
    const record = patches()[0] as { status: string; video: object }
    expect(record.status).toBe('partial')
    expect(Object.keys(record.video).sort()).toEqual([...slots].sort())
  })

  it.each([
    ['no source', null, undefined, '未能读取源视频', [], 1],
    ['no picture (sound only)', { url: 'u' }, new ExpectedPreviewFailure('视频没有画面'), '视频没有画面', [{ v: 1, status: 'none' }], 0],
    ['nothing made (a 0.3 s video)', { url: 'u' }, { poster: null, sprite: null, clip: null }, '视频无法生成预览', [{ v: 1, status: 'none' }], 0],
  ])('%s: failure record only for the content', async (_, source, result, message, records, reports) => {
    if (result instanceof Error) makeVideoAssets.mockRejectedValue(result)
    else makeVideoAssets.mockResolvedValue(result)
    const { context, patches } = service()
    await expect(generateVideoPreview(context, clip(), source)).rejects.toThrow(message)
    expect(patches()).toEqual(records)
    expect(reportError).toHaveBeenCalledTimes(reports)
  })
})

describe('reading a video', () => {
  it('names the account the video belongs to in its reports', async () => {
    makeVideoAssets.mockResolvedValue({ poster: asset('image/webp', 640, 360), sprite: null, clip: null })
    const { context } = service()
    await generateVideoPreview({ ...context, accountId: 'A' }, clip(), { url: 'u' })
    expect(makeVideoAssets).toHaveBeenCalledWith('u', { userId: 'A' })
  })
})

describe('regeneratePreview', () => {
  const copy = () => {
    const released = vi.fn()
    return { released, source: { videoUrl: 'http://127.0.0.1:1/s/file/copy.mp4', image: vi.fn(async () => new Blob([new Uint8Array(3)])), release: released } }
  }

  it.each([
    ['a document', clip({ mimeType: 'application/pdf' }), 'unsupported'],
    ['an SVG', picture({ mimeType: 'image/svg+xml' }), 'unsupported'],
    ['a picture over 64 MiB', picture({ size: String(64 * 1024 * 1024 + 1) }), 'too-large'],
    ['a video over 2 GiB', clip({ size: '2147483649' }), 'too-large'],
  ])('%s is %s without any request', async (_, node, result) => {
    const { context, calls } = service()
    expect(await regeneratePreview(context, node, vi.fn())).toBe(result)
    expect(calls).toEqual([])
  })

  it('makes a video from the local copy and releases it', async () => {
    makeVideoAssets.mockResolvedValue({ poster: asset('image/webp', 640, 360), sprite: null, clip: null })
    const { context } = service()
    const { source, released } = copy()
    const getSource = vi.fn(async () => source)
    expect(await regeneratePreview(context, clip(), getSource)).toBe('done')
    expect(getSource).toHaveBeenCalledWith('https://s3/object/v1', expect.any(AbortSignal))
    expect(makeVideoAssets).toHaveBeenCalledWith(source.videoUrl, {})
    expect(released).toHaveBeenCalledTimes(1)
  })

  it('reads a picture copy as a blob of the node type, and answers "busy" meanwhile', async () => {
    let finish!: (value: unknown) => void
    makeImageThumbnails.mockImplementation(() => new Promise((resolve) => (finish = resolve)))
    const { context } = service()
    const { source, released } = copy()
    const running = regeneratePreview(context, picture(), async () => source)
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(await regeneratePreview(context, picture(), async () => source)).toBe('busy')
    finish({ list: asset('image/webp', 96, 96), preview: asset('image/webp', 5, 5) })
    expect(await running).toBe('done')
    expect(source.image).toHaveBeenCalledWith('image/png')
    expect(released).toHaveBeenCalledTimes(1)
    // The mark is gone: a new request runs.
    makeImageThumbnails.mockResolvedValue({ list: asset('image/webp', 96, 96), preview: asset('image/webp', 5, 5) })
    expect(await regeneratePreview(context, picture(), async () => copy().source)).toBe('done')
  })

  it('is "busy" when another client (or this one, after the upload) holds the lease, without ever fetching the stored file', async () => {
    const { context, calls } = service({ lease: { acquired: false, token: null } })
    const getSource = vi.fn(async () => copy().source)
    expect(await regeneratePreview(context, clip(), getSource)).toBe('busy')
    expect(getSource).not.toHaveBeenCalled()
    expect(calls.map((call) => call[0])).toEqual(['claim'])
  })

  it('reports a failed copy (not a service answer) and rejects', async () => {
    const { context } = service()
    await expect(regeneratePreview(context, clip(), async () => Promise.reject(new Error('文件读写失败')))).rejects.toThrow('文件读写失败')
    expect(reportError).toHaveBeenCalledWith(expect.any(Error), { source: 'feature:preview-regen' })
    reportError.mockReset()
    await expect(regeneratePreview(context, clip(), async () => Promise.reject(new ApiError(403, 'x')))).rejects.toThrow('x')
    expect(reportError).not.toHaveBeenCalled()
  })
})

describe('generatePreviewAfterUpload', () => {
  it('reads a fresh picture with its MIME type, and releases a video source afterwards', async () => {
    makeImageThumbnails.mockResolvedValue({ list: asset('image/webp', 96, 96), preview: asset('image/webp', 5, 5) })
    makeVideoAssets.mockResolvedValue({ poster: asset('image/webp', 640, 360), sprite: null, clip: null })
    const release = vi.fn()
    const reader = {
      previewImage: vi.fn(async () => new Blob([new Uint8Array(100)])),
      previewVideoSource: vi.fn(async () => ({ url: 'http://127.0.0.1:1/s/file/local.mp4', release })),
    }
    const { context, patches } = service()
    generatePreviewAfterUpload(context, picture({ mimeType: 'image/jpeg' }), { path: '/a.jpg' }, reader)
    generatePreviewAfterUpload(context, clip(), { path: '/v.mp4' }, reader)
    generatePreviewAfterUpload(context, picture({ mimeType: 'text/plain' }), { path: '/t.txt' }, reader)
    await vi.waitFor(() => expect(patches()).toHaveLength(2))
    expect(reader.previewImage).toHaveBeenCalledWith({ path: '/a.jpg' }, 'image/jpeg')
    await vi.waitFor(() => expect(release).toHaveBeenCalledTimes(1))
  })

  it('with no local file known, a picture is made from the stored copy and a video is left to the backfill; nothing local is read', async () => {
    makeImageThumbnails.mockResolvedValue({ list: asset('image/webp', 96, 96), preview: asset('image/webp', 5, 5) })
    const reader = { previewImage: vi.fn(), previewVideoSource: vi.fn() }
    const stored = { videoUrl: 'http://127.0.0.1:1/s/file/copy.png', image: vi.fn(async () => new Blob([new Uint8Array(100)])), release: vi.fn(async () => {}) }
    const { context, patches } = service()
    context.storedCopy = vi.fn(async () => stored)
    generatePreviewAfterUpload(context, picture(), null, reader)
    generatePreviewAfterUpload(context, clip(), null, reader)
    await vi.waitFor(() => expect(patches()).toHaveLength(1))
    await vi.waitFor(() => expect(stored.release).toHaveBeenCalledTimes(1))
    expect(context.storedCopy).toHaveBeenCalledTimes(1)
    expect(reader.previewImage).not.toHaveBeenCalled()
    expect(reader.previewVideoSource).not.toHaveBeenCalled()
    expect(makeVideoAssets).not.toHaveBeenCalled()
  })

  it('a video whose local file cannot be read as uploaded writes no record: the backfill makes it from the stored copy', async () => {
    const reader = { previewImage: vi.fn(), previewVideoSource: vi.fn(async () => null) }
    const { context, calls, patches } = service()
    generatePreviewAfterUpload(context, clip(), { path: '/v.mp4' }, reader)
    await vi.waitFor(() => expect(calls.map((c) => c[0])).toEqual(['claim', 'release']))
    expect(patches()).toEqual([])
    expect(makeVideoAssets).not.toHaveBeenCalled()
  })
})
