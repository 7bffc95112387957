import { AccountLeftError } from '../../api/account'
import { isApiError } from '../../api/errors'
import { reportError } from '../../telemetry/reporter'
import { FAILED_PREVIEW, hasUsablePreview, type PreviewRecord } from '../record'
import { nodeSize } from '../spec'
import { uploadPreviewAssets } from './assets'
import { isPreviewableImage, makeImageThumbnails, PREVIEW_SOURCE_MAX_BYTES } from './image'
import { withPreviewLease } from './lease'
import { PreviewStepTimeout, request, transferLimitMs, withinLimit } from './limits'
import { runInPreviewQueue } from './queue'
import { ExpectedPreviewFailure, type EncodedAsset, type PreviewContext, type PreviewCopy, type PreviewNode } from './types'
import { makeVideoAssets, VIDEO_PREVIEW_MAX_BYTES } from './video'

export type { PreviewCopy } from './types'

/** A local video to read frames from: an address the webview's media element can load. */
export interface VideoSource {
  url: string
}

const reportedFor = (context: PreviewContext) => (context.accountId !== undefined ? { userId: context.accountId } : {})

/** Failures to tell the developers of: neither the content's, nor the service's answer, nor a request left unanswered. */
const unforeseen = (error: unknown) => !(error instanceof ExpectedPreviewFailure) && !isApiError(error) && !(error instanceof PreviewStepTimeout)

/** Queued work of an account that has left stops here, before anything is read or decoded. */
function ensureSignedIn(context: PreviewContext): void {
  if (context.account?.ended) throw new AccountLeftError()
}

const LIST_PAGE = 100

/** The node's record as the service holds it now; undefined when the node is not listed any more. */
async function currentPreview(context: PreviewContext, node: PreviewNode): Promise<{ preview: unknown } | undefined> {
  if (node.parentId === undefined) return undefined
  for (let skip = 0; ;) {
    const page = await request('预览状态', () => context.api.files.list(node.parentId ?? null, skip, LIST_PAGE))
    const found = page.items.find((item) => item.id === node.id)
    if (found) return { preview: found.preview ?? null }
    skip += page.items.length
    if (page.items.length === 0 || skip >= page.total) return undefined
  }
}

/**
 * Logs the failure and reports the unforeseen ones. Only content that cannot be previewed gets the
 * failure record, and only when the service holds no usable record for the node now: a failure
 * outside the content (no local copy, a refused or unanswered request, a lost lease, an account
 * that left) writes nothing, and the backfill or a later request makes the preview.
 */
async function recordFailure(context: PreviewContext, node: PreviewNode, error: unknown, source: string): Promise<void> {
  console.warn(`[preview] ${node.name} 未生成预览：`, error)
  if (unforeseen(error)) reportError(error, { source, ...reportedFor(context) })
  if (!(error instanceof ExpectedPreviewFailure) || context.account?.ended) return
  try {
    const now = await currentPreview(context, node)
    if (!now || hasUsablePreview(now.preview)) return
    await request('预览记录', () => context.api.files.updatePreview(node.id, FAILED_PREVIEW))
  } catch {
    // The state is unknown or the record was not taken: nothing is written.
  }
}

const asset = (key: string, made: EncodedAsset) => ({ key, width: made.width, height: made.height })

/** Whether a generator claims the node's lease itself, or runs inside one its caller holds. */
type Lease = 'claim' | 'held'

/** Runs the work under the lease; false when another client holds it and nothing was done. */
const underLease = async (context: PreviewContext, node: PreviewNode, lease: Lease, work: () => Promise<void>): Promise<boolean> => {
  if (lease === 'claim') return withPreviewLease(context.api, node.id, work)
  await work()
  return true
}

const writeRecord = (context: PreviewContext, node: PreviewNode, record: PreviewRecord) => request('预览记录', () => context.api.files.updatePreview(node.id, record))

/**
 * The list thumbnail and preview of a picture; `getBytes` resolves the picture as a typed blob.
 * The lease is claimed before the picture waits its turn in the queue, so that nobody else
 * fetches the stored copy of a picture whose previews are already being made here. Resolves
 * false when another client held the lease.
 */
export async function generateImagePreview(context: PreviewContext, node: PreviewNode, getBytes: () => Promise<Blob | null>, lease: Lease = 'claim'): Promise<boolean> {
  try {
    if (!isPreviewableImage(node.mimeType)) throw new ExpectedPreviewFailure('不支持的图片类型')
    return await underLease(context, node, lease, async () => {
      await runInPreviewQueue(async () => {
        ensureSignedIn(context)
        const bytes = await getBytes()
        if (!bytes) throw new Error('未能读取源文件字节')
        ensureSignedIn(context)
        const thumbnails = await makeImageThumbnails(bytes)
        if (!thumbnails) throw new ExpectedPreviewFailure('源图无法解码生成预览（格式或分辨率超出限制）')
        const keys = await uploadPreviewAssets(context, node.id, [
          ['list', thumbnails.list],
          ['preview', thumbnails.preview],
        ])
        await writeRecord(context, node, {
          v: 1,
          status: 'ready',
          list: asset(keys.list!, thumbnails.list),
          preview: asset(keys.preview!, thumbnails.preview),
        })
      })
    })
  } catch (error) {
    await recordFailure(context, node, error, 'preview:image')
    throw error
  }
}

/**
 * Poster, sprite and clip of a video read from a local address. No source to read is a failure
 * outside the content (no record); a video without a picture is the content's. Resolves false
 * when another client held the lease.
 */
export async function generateVideoPreview(context: PreviewContext, node: PreviewNode, source: VideoSource | null | undefined, lease: Lease = 'claim'): Promise<boolean> {
  try {
    return await underLease(context, node, lease, async () => {
      if (!source) throw new Error('未能读取源视频')
      const made = await runInPreviewQueue(() => {
        ensureSignedIn(context)
        return makeVideoAssets(source.url, reportedFor(context))
      })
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
      await writeRecord(context, node, { v: 1, status: made.poster && made.clip ? 'ready' : 'partial', video })
    })
  } catch (error) {
    await recordFailure(context, node, error, 'preview:video')
    throw error
  }
}

/**
 * A local copy of the stored file, within a limit that grows with its size; a copy still running
 * when the limit passes is stopped, and one that arrives late is removed.
 */
async function storedCopyOf(context: PreviewContext, node: PreviewNode, getSource: (readUrl: string, signal: AbortSignal) => Promise<PreviewCopy>): Promise<PreviewCopy> {
  const { url } = await request('文件读取地址', () => context.api.files.accessUrl(node.id))
  const size = nodeSize(node.size) ?? 0
  return withinLimit(
    '预览副本下载',
    transferLimitMs(size),
    (signal) => getSource(url, signal),
    (late) => void late.release(),
  )
}

export type RegenerateResult = 'unsupported' | 'too-large' | 'busy' | 'done'

const regenerating = new Set<string>()

/**
 * Makes the previews of a stored file again from a local copy of it. The lease comes first: a
 * file whose previews another client (or this one, after its upload) is making is never
 * fetched, and the answer is then "busy".
 */
export async function regeneratePreview(
  context: PreviewContext,
  node: PreviewNode,
  getSource: (readUrl: string, signal: AbortSignal) => Promise<PreviewCopy>,
): Promise<RegenerateResult> {
  const mime = (node.mimeType ?? '').toLowerCase()
  const video = mime.startsWith('video/')
  if (!video && !isPreviewableImage(mime)) return 'unsupported'
  const size = nodeSize(node.size)
  if (size !== null && size > (video ? VIDEO_PREVIEW_MAX_BYTES : PREVIEW_SOURCE_MAX_BYTES)) return 'too-large'
  if (regenerating.has(node.id)) return 'busy'
  regenerating.add(node.id)
  try {
    const ran = await withPreviewLease(context.api, node.id, async () => {
      ensureSignedIn(context)
      let copy: PreviewCopy
      try {
        copy = await storedCopyOf(context, node, getSource)
      } catch (error) {
        if (unforeseen(error)) reportError(error, { source: 'feature:preview-regen', ...reportedFor(context) })
        throw error
      }
      try {
        if (video) await generateVideoPreview(context, node, { url: copy.videoUrl }, 'held')
        else await generateImagePreview(context, node, () => copy.image(node.mimeType ?? mime), 'held')
      } finally {
        await copy.release()
      }
    })
    return ran ? 'done' : 'busy'
  } finally {
    regenerating.delete(node.id)
  }
}

/** The local-file operations of the transfer adapter that fresh-upload previews use. */
export interface LocalPreviewReader<F> {
  /** Null when the file cannot be read as it was uploaded (gone, edited, replaced). */
  previewImage(file: F, mimeType: string): Promise<Blob | null>
  /** Null when the file cannot be read as it was uploaded (gone, edited, replaced). */
  previewVideoSource(file: F): Promise<{ url: string; release(): void } | null>
}

/**
 * The picture as it was stored: the local file while it is still the file uploaded (and the bytes
 * read have the stored size), else (no local file known, gone, changed, unreadable) the stored
 * copy. Null when neither can be had.
 */
function storedPicture<F>(context: PreviewContext, node: PreviewNode, file: F | null, reader: LocalPreviewReader<F>, mimeType: string): () => Promise<Blob | null> {
  return async () => {
    const local = file === null ? null : await reader.previewImage(file, mimeType).catch(() => null)
    if (local && local.size === nodeSize(node.size)) return local
    const getSource = context.storedCopy
    if (!getSource) return null
    const copy = await storedCopyOf(context, node, getSource)
    try {
      return await copy.image(mimeType)
    } finally {
      await copy.release()
    }
  }
}

/**
 * Starts preview generation for a freshly uploaded file, from the bytes that were stored. Not
 * awaited by the upload queue: every failure ends here. `file` is the local file as the upload
 * took it (null when unknown). A video whose local file cannot be read as it was uploaded is left
 * to the files page's backfill.
 */
export function generatePreviewAfterUpload<F>(context: PreviewContext, node: PreviewNode, file: F | null, reader: LocalPreviewReader<F>): void {
  const mime = node.mimeType ?? ''
  if (mime.startsWith('image/')) {
    generateImagePreview(context, node, storedPicture(context, node, file, reader, mime)).catch(() => undefined)
  } else if (mime.startsWith('video/')) {
    void (async () => {
      const source = file === null ? null : await reader.previewVideoSource(file).catch(() => null)
      try {
        await generateVideoPreview(context, node, source)
      } finally {
        source?.release()
      }
    })().catch(() => undefined)
  }
}
