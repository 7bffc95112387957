import { isApiError } from '../../api/errors'
import { reportError } from '../../telemetry/reporter'
import { FAILED_PREVIEW, hasUsablePreview, type PreviewRecord } from '../record'
import { nodeSize } from '../spec'
import { uploadPreviewAssets } from './assets'
import { isPreviewableImage, makeImageThumbnails, PREVIEW_SOURCE_MAX_BYTES } from './image'
import { withPreviewLease } from './lease'
import { runInPreviewQueue } from './queue'
import { ExpectedPreviewFailure, type EncodedAsset, type PreviewContext, type PreviewNode } from './types'
import { makeVideoAssets, VIDEO_PREVIEW_MAX_BYTES } from './video'

/** A local video to read frames from: an address the webview's media element can load. */
export interface VideoSource {
  url: string
}

/**
 * Logs the failure, reports the unforeseen ones and stores the failure record, unless the node
 * already has a usable record: a failed attempt must not wipe out a good preview.
 */
async function recordFailure(context: PreviewContext, node: PreviewNode, error: unknown, source: string): Promise<void> {
  console.warn(`[preview] ${node.name} 未生成预览：`, error)
  if (!(error instanceof ExpectedPreviewFailure) && !isApiError(error)) reportError(error, { source, ...reportedFor(context) })
  if (hasUsablePreview(node.preview)) return
  await context.api.files.updatePreview(node.id, FAILED_PREVIEW).catch(() => undefined)
}

const reportedFor = (context: PreviewContext) => (context.accountId !== undefined ? { userId: context.accountId } : {})

const asset = (key: string, made: EncodedAsset) => ({ key, width: made.width, height: made.height })

/** Whether a generator claims the node's lease itself, or runs inside one its caller holds. */
type Lease = 'claim' | 'held'

const underLease = (context: PreviewContext, node: PreviewNode, lease: Lease, work: () => Promise<void>) =>
  lease === 'held' ? work() : withPreviewLease(context.api, node.id, work)

/**
 * The list thumbnail and preview of a picture; `getBytes` resolves the picture as a typed blob.
 * The lease is claimed before the picture waits its turn in the queue, so that nobody else
 * fetches the stored copy of a picture whose previews are already being made here.
 */
export async function generateImagePreview(context: PreviewContext, node: PreviewNode, getBytes: () => Promise<Blob | null>, lease: Lease = 'claim'): Promise<void> {
  try {
    if (!isPreviewableImage(node.mimeType)) throw new ExpectedPreviewFailure('不支持的图片类型')
    await underLease(context, node, lease, async () => {
      await runInPreviewQueue(async () => {
        const bytes = await getBytes()
        if (!bytes) throw new Error('未能读取源文件字节')
        const thumbnails = await makeImageThumbnails(bytes)
        if (!thumbnails) throw new ExpectedPreviewFailure('源图无法解码生成预览（格式或分辨率超出限制）')
        const keys = await uploadPreviewAssets(context, node.id, [
          ['list', thumbnails.list],
          ['preview', thumbnails.preview],
        ])
        const record: PreviewRecord = {
          v: 1,
          status: 'ready',
          list: asset(keys.list!, thumbnails.list),
          preview: asset(keys.preview!, thumbnails.preview),
        }
        await context.api.files.updatePreview(node.id, record)
      })
    })
  } catch (error) {
    await recordFailure(context, node, error, 'preview:image')
    throw error
  }
}

/** Poster, sprite and clip of a video read from a local address; nothing to read ends in the failure record. */
export async function generateVideoPreview(context: PreviewContext, node: PreviewNode, source: VideoSource | null | undefined, lease: Lease = 'claim'): Promise<void> {
  try {
    await underLease(context, node, lease, async () => {
      if (!source) throw new Error('未能读取源视频')
      const made = await runInPreviewQueue(() => makeVideoAssets(source.url))
      if (!made) throw new Error('未能读取源视频')
      const slots: Array<[string, EncodedAsset]> = []
      if (made.poster) slots.push(['poster', made.poster])
      if (made.sprite) slots.push(['sprite', made.sprite])
      if (made.clip) slots.push(['clip', made.clip])
      if (slots.length === 0) throw new ExpectedPreviewFailure('视频无法生成预览')
      const keys = await uploadPreviewAssets(context, node.id, slots)
      const video: NonNullable<PreviewRecord['video']> = {}
      if (made.poster) video.poster = asset(keys.poster!, made.poster)
      if (made.clip) video.clip = { ...asset(keys.clip!, made.clip), durationMs: made.clip.durationMs }
      if (made.sprite) {
        const { columns, rows, timesMs } = made.sprite
        video.sprite = { ...asset(keys.sprite!, made.sprite), columns, rows, timesMs }
      }
      const record: PreviewRecord = { v: 1, status: made.poster && made.clip ? 'ready' : 'partial', video }
      await context.api.files.updatePreview(node.id, record)
    })
  } catch (error) {
    await recordFailure(context, node, error, 'preview:video')
    throw error
  }
}

/** A local copy of a stored file (the transfer adapter's preview copy). */
export interface PreviewCopy {
  videoUrl: string
  image(mimeType: string): Promise<Blob>
  release(): Promise<void> | void
}

export type RegenerateResult = 'unsupported' | 'too-large' | 'busy' | 'done'

const regenerating = new Set<string>()

/**
 * Makes the previews of a stored file again from a local copy of it. The lease comes first: a
 * file whose previews another client (or this one, after its upload) is making is never
 * fetched. "done" also when another client held the lease and nothing was made.
 */
export async function regeneratePreview(context: PreviewContext, node: PreviewNode, getSource: (readUrl: string) => Promise<PreviewCopy>): Promise<RegenerateResult> {
  const mime = (node.mimeType ?? '').toLowerCase()
  const video = mime.startsWith('video/')
  if (!video && !isPreviewableImage(mime)) return 'unsupported'
  const size = nodeSize(node.size)
  if (size !== null && size > (video ? VIDEO_PREVIEW_MAX_BYTES : PREVIEW_SOURCE_MAX_BYTES)) return 'too-large'
  if (regenerating.has(node.id)) return 'busy'
  regenerating.add(node.id)
  try {
    await withPreviewLease(context.api, node.id, async () => {
      let copy: PreviewCopy
      try {
        const { url } = await context.api.files.accessUrl(node.id)
        copy = await getSource(url)
      } catch (error) {
        if (!isApiError(error)) reportError(error, { source: 'feature:preview-regen', ...reportedFor(context) })
        throw error
      }
      try {
        if (video) await generateVideoPreview(context, node, { url: copy.videoUrl }, 'held')
        else await generateImagePreview(context, node, () => copy.image(node.mimeType ?? mime), 'held')
      } finally {
        await copy.release()
      }
    })
    return 'done'
  } finally {
    regenerating.delete(node.id)
  }
}

/** The local-file operations of the transfer adapter that fresh-upload previews use. */
export interface LocalPreviewReader<F> {
  previewImage(file: F, mimeType: string): Promise<Blob>
  previewVideoSource(file: F): Promise<{ url: string; release(): void } | null>
}

/**
 * Starts preview generation for a freshly uploaded file from its local copy. Not awaited by the
 * upload queue: every failure ends here (the failure record is written by the generators).
 */
export function generatePreviewAfterUpload<F>(context: PreviewContext, node: PreviewNode, file: F, reader: LocalPreviewReader<F>): void {
  const mime = node.mimeType ?? ''
  if (mime.startsWith('image/')) {
    generateImagePreview(context, node, () => reader.previewImage(file, mime)).catch(() => undefined)
  } else if (mime.startsWith('video/')) {
    void (async () => {
      const source = await reader.previewVideoSource(file).catch(() => null)
      try {
        await generateVideoPreview(context, node, source)
      } finally {
        source?.release()
      }
    })().catch(() => undefined)
  }
}
