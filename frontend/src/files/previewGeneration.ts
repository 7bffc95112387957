// Preview generation on the files page: on request for a file without a thumbnail, and the
// backfill of files that never had any preview record.
import { computed, shallowRef, watch, type Ref } from 'vue'
import { isAccountLeft, toBigInt, type FileNode } from '../api'
import type { RegenerateResult } from '../preview'
import { createBackfillQueue } from './backfill'
import type { Feedback } from './feedback'
import { hasThumbnail } from './tileMedia'

/** The account session a listed file was shown for; opaque to the page. */
export type FilesPreviewAccount = object

/** Preview generation from the stored copy of a file, with the generator's type and size limits. */
export interface FilesPreviews {
  /** A picture type the generator can decode. */
  acceptsImage(mimeType: string | null | undefined): boolean
  imageMaxBytes: number
  videoMaxBytes: number
  /** The account session signed in now, when generation is bound to one. */
  currentAccount?: () => FilesPreviewAccount | null
  /** Generates for the given account session, else for the one signed in now. */
  regenerate(node: FileNode, account?: FilesPreviewAccount | null): Promise<RegenerateResult>
}

const isVideoType = (mimeType: string | null | undefined) => (mimeType ?? '').toLowerCase().startsWith('video/')

/** The node's size as an integer, or null when it is no whole decimal number. */
function sizeOf(node: FileNode): bigint | null {
  try {
    return node.size === null || node.size === undefined ? null : toBigInt(node.size)
  } catch {
    return null
  }
}

export function useFilesPreviewGeneration(previews: FilesPreviews | null, rows: Readonly<Ref<FileNode[]>>, reloadSilently: () => Promise<boolean>, feedback: Feedback) {
  const { toast, t, errorText } = feedback
  const generating = shallowRef<ReadonlySet<string>>(new Set())

  const typeGeneratable = (node: FileNode) => isVideoType(node.mimeType) || Boolean(previews?.acceptsImage(node.mimeType))
  /** A file without a thumbnail whose type the generator takes. */
  function canGenerate(node: FileNode): boolean {
    return previews !== null && node.type === 'FILE' && !hasThumbnail(node.preview) && typeGeneratable(node)
  }
  /** A file without any preview record, of a type and size the generator takes from the stored copy. */
  function backfillEligible(node: FileNode): boolean {
    if (!previews || node.type !== 'FILE' || (node.preview !== null && node.preview !== undefined)) return false
    const size = sizeOf(node)
    if (size === null) return false
    if (isVideoType(node.mimeType)) return size <= BigInt(previews.videoMaxBytes)
    return previews.acceptsImage(node.mimeType) && size <= BigInt(previews.imageMaxBytes)
  }

  async function generatePreview(node: FileNode): Promise<void> {
    if (!previews || generating.value.has(node.id)) return
    generating.value = new Set(generating.value).add(node.id)
    const pending = toast({ title: t('files.toast.previewGenerating'), description: node.name })
    try {
      let result: RegenerateResult
      try {
        result = await previews.regenerate(node)
      } catch (error) {
        feedback.closeToast(pending)
        // Refused because the page's account has left: nothing changed that a reload would show.
        if (!isAccountLeft(error)) await reloadSilently().catch(() => false)
        toast({ status: 'error', title: t('files.toast.previewFailed'), description: errorText(error) })
        return
      }
      feedback.closeToast(pending)
      if (result === 'busy') toast({ status: 'info', title: t('files.toast.previewAlreadyGenerating') })
      else if (result === 'too-large') toast({ status: 'error', title: t('files.toast.previewTooLarge') })
      else if (result === 'unsupported') toast({ status: 'error', title: t('files.toast.previewUnsupported') })
      else {
        await reloadSilently()
        const fresh = rows.value.find((row) => row.id === node.id)
        if (fresh && hasThumbnail(fresh.preview)) toast({ status: 'success', title: t('files.toast.previewGenerated') })
        else toast({ status: 'error', title: t('files.toast.previewFailed') })
      }
    } finally {
      const next = new Set(generating.value)
      next.delete(node.id)
      generating.value = next
    }
  }

  // A listed file is backfilled for the account it was listed for, even when its turn comes
  // after a switch: that account's ended session then sends nothing.
  const listedFor = new Map<string, FilesPreviewAccount | null>()
  const backfill = previews
    ? createBackfillQueue<FileNode>({
        eligible: backfillEligible,
        generate: (node) => previews.regenerate(node, previews.currentAccount ? (listedFor.get(node.id) ?? null) : undefined),
        drained: () => void reloadSilently(),
      })
    : null
  const backfillCount = computed(() => backfill?.count.value ?? 0)
  watch(rows, (now) => {
    if (!backfill) return
    if (previews?.currentAccount) {
      const account = previews.currentAccount()
      for (const row of now) if (!listedFor.has(row.id)) listedFor.set(row.id, account)
    }
    backfill.rowsChanged(now)
  })

  return { generating, canGenerate, generatePreview, backfillCount, stopBackfill: () => backfill?.stop() }
}
