import { computed, reactive, shallowRef, watch } from 'vue'
import { errorText as defaultErrorText, isAccountLeft, isApiError, type FileNode, type Share, type ShareList, type ShareStatus } from '../api'
import { toastManager, type Toast } from '../components/toast'
import { writeClipboardText } from '../files/clipboard'
import { translate } from '../i18n'
import { usePagedList, useRefreshCooldown } from '../lists'
import { reportError as defaultReportError, type ReportOptions } from '../telemetry/reporter'
import type { Transfer } from '../transfer'
import { shareCopyText } from './shareDialog'
import { shareLink, type CopyKind } from './shareLink'

/** The statuses in the order of the filter chips, with the colour of their badge. */
export const SHARE_STATUSES: ReadonlyArray<{ status: ShareStatus; tone: 'cyan' | 'success' | 'neutral' | 'danger' }> = [
  { status: 'PENDING', tone: 'cyan' },
  { status: 'ACTIVE', tone: 'success' },
  { status: 'EXPIRED', tone: 'neutral' },
  { status: 'REVOKED', tone: 'neutral' },
  { status: 'BLOCKED', tone: 'danger' },
  { status: 'SOURCE_MISSING', tone: 'danger' },
]

/** The filter: a status, or empty text for all of them. */
export type ShareFilter = ShareStatus | ''

export type ShareCounts = ShareList['counts']

/** Only live shares (active or pending) can be copied or revoked. */
export const isLiveShare = (share: Pick<Share, 'status'>) => share.status === 'ACTIVE' || share.status === 'PENDING'

/** A share can be previewed when its root is a file that still exists. */
export const canPreviewShare = (share: Share): share is Share & { file: FileNode } => share.rootType === 'FILE' && share.status !== 'SOURCE_MISSING' && Boolean(share.file)

/** The previewable files of a page of shares, each file once, in row order. */
export function previewableFiles(shares: readonly Share[]): FileNode[] {
  const seen = new Set<string>()
  const files: FileNode[] = []
  for (const share of shares) {
    if (!canPreviewShare(share) || seen.has(share.file.id)) continue
    seen.add(share.file.id)
    files.push(share.file)
  }
  return files
}

/** The code of a share can no longer be read back: the copy fails with this. */
export class UnreadableCodeError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'UnreadableCodeError'
  }
}

export interface SharesApi {
  files: {
    accessUrl(id: string): Promise<{ url: string }>
  }
  shares: {
    list(status?: ShareStatus | null, skip?: number, take?: number): Promise<ShareList>
    copyCredentials(id: string): Promise<{ password: string | null }>
    revoke(id: string): Promise<unknown>
  }
}

export interface SharesViewDeps {
  api: SharesApi
  baseUrl: string
  /** Downloads from the preview dialog. */
  transfer: Pick<Transfer, 'download'>
  toasts?: { add(toast: Toast): string }
  t?: (key: string, params?: Record<string, unknown>) => string
  errorText?: (failure: unknown) => string
  reportError?: (error: unknown, options?: ReportOptions) => void
  writeClipboard?: (produce: () => Promise<string>) => Promise<string>
}

/**
 * The shares page's state and actions: the list of the user's shares by status with the
 * counts per status, copying links and codes, and revoking. Revokes are numbered; closing
 * the confirmation drops the answer of a revoke still on its way.
 */
export function useSharesView(deps: SharesViewDeps) {
  const { api, baseUrl } = deps
  const toasts = deps.toasts ?? toastManager
  const t = deps.t ?? translate
  const errorText = deps.errorText ?? defaultErrorText
  const report = deps.reportError ?? defaultReportError
  const writeClipboard = deps.writeClipboard ?? ((produce: () => Promise<string>) => writeClipboardText(produce))

  const failure = (titleKey: string, error: unknown, description = errorText(error)) => {
    if (!isApiError(error)) report(error, { source: 'feature:shares' })
    toasts.add({ status: 'error', title: t(titleKey), description })
  }

  const filter = shallowRef<ShareFilter>('ACTIVE')
  const counts = shallowRef<ShareCounts>({})
  // The counts travel with the page they came with, so a dropped (older) answer never shows its counts.
  const countsOfPage = new WeakMap<object, ShareCounts>()
  const list = usePagedList<Share>({
    fetchPage: async (skip, take) => {
      const answer = await api.shares.list(filter.value || null, skip, take)
      countsOfPage.set(answer.items, answer.counts ?? {})
      return answer
    },
    onError: (error) => failure('shares.toast.loadFailed', error),
    onLoaded: () => {
      counts.value = countsOfPage.get(list.items.value) ?? {}
    },
    // The shares of one status are never shown under another status's chip.
    scope: () => filter.value,
  })

  /** A chip's count, "—" when the service gave none. */
  function countOf(key: ShareStatus | 'ALL'): string {
    const value = counts.value[key]
    return typeof value === 'number' ? String(value) : '—'
  }

  function setFilter(next: ShareFilter): void {
    filter.value = next
    void list.goToPage(1)
  }

  const cooldown = useRefreshCooldown()
  function refresh(): void {
    if (!cooldown.start()) return
    void list.load()
  }

  // Preview.
  const previewNode = shallowRef<FileNode | null>(null)
  const previewList = computed(() => previewableFiles(list.items.value))
  function openPreview(share: Share): void {
    if (canPreviewShare(share)) previewNode.value = share.file
  }
  /** The preview dialog's source: the file's short-lived access address. */
  const previewUrl = async (node: Pick<FileNode, 'id'>) => (await api.files.accessUrl(node.id)).url
  /** A download from the preview dialog (of a file of the page), as on the files page. */
  async function download(shown: Pick<FileNode, 'id'>): Promise<void> {
    const node = previewList.value.find((file) => file.id === shown.id)
    if (!node) return
    try {
      await deps.transfer.download({ id: node.id, name: node.name, size: node.size ?? null })
    } catch (error) {
      const clientError = isApiError(error) && error.status >= 400 && error.status < 500
      // A download refused because the account has left is no fault of the program.
      if (!clientError && !isAccountLeft(error)) report(error, { source: 'feature:download' })
      toasts.add({ status: 'error', title: t('files.toast.downloadFailed'), description: errorText(error) })
    }
  }

  // Copy: the link at once; the code from the service, fetched inside the click.
  async function copy(share: Share, kind: CopyKind): Promise<void> {
    const link = shareLink(baseUrl, share.token)
    try {
      await writeClipboard(async () => {
        if (kind === 'link') return link
        const { password } = await api.shares.copyCredentials(share.id)
        const text = shareCopyText(kind, link, password, t)
        if (text === null) throw new UnreadableCodeError(t('shares.dialog.legacyPassword'))
        return text
      })
    } catch (error) {
      if (error instanceof UnreadableCodeError) toasts.add({ status: 'error', title: t('shares.toast.copyFailed'), description: error.message })
      else failure('shares.toast.copyFailed', error)
      return
    }
    toasts.add({ status: 'success', title: t('shares.toast.copied'), description: share.rootName ?? '' })
  }

  // Revoke.
  const revokeDialog = reactive({ open: false, target: null as Share | null })
  const revoking = shallowRef(false)
  let revokes = 0
  watch(
    () => revokeDialog.open,
    (open) => {
      if (open) return
      revokes += 1
      revoking.value = false
    },
    { flush: 'sync' },
  )
  function openRevoke(share: Share): void {
    revokeDialog.target = share
    revokeDialog.open = true
  }
  async function confirmRevoke(): Promise<void> {
    const target = revokeDialog.target
    if (revoking.value || !target) return
    const id = ++revokes
    revoking.value = true
    try {
      await api.shares.revoke(target.id)
      if (id !== revokes) return
      revokeDialog.open = false
      void list.load({ silent: true })
      toasts.add({ status: 'success', title: t('shares.toast.revoked'), description: target.rootName ?? '' })
    } catch (error) {
      if (id !== revokes) return
      failure('shares.toast.revokeFailed', error)
    } finally {
      if (id === revokes) revoking.value = false
    }
  }

  return {
    filter,
    counts,
    countOf,
    setFilter,
    list,
    refresh,
    cooldown,
    previewNode,
    previewList,
    openPreview,
    previewUrl,
    download,
    copy,
    revokeDialog,
    revoking,
    openRevoke,
    confirmRevoke,
    start: () => void list.load(),
  }
}

export type SharesView = ReturnType<typeof useSharesView>
