import { computed, reactive, shallowRef } from 'vue'
import { errorText as defaultErrorText, isApiError, type FileNode, type PagedList, type PurgeAnswer } from '../api'
import { toastManager, type Toast } from '../components/toast'
import { useFilesRealtimeRefresh } from '../files/realtimeRefresh'
import { formatBytes, translate } from '../i18n'
import { usePagedList, useRefreshCooldown } from '../lists'
import type { Session } from '../session'
import { reportError as defaultReportError, type ReportOptions } from '../telemetry/reporter'

export interface TrashApi {
  files: {
    trash(skip?: number, take?: number): Promise<PagedList<FileNode>>
    /** The node as restored; nothing when the service answers without a body. */
    restore(id: string): Promise<FileNode | undefined>
    purgeTrash(id: string): Promise<PurgeAnswer>
    purgeTrashBatch(ids: string[]): Promise<PurgeAnswer>
    purgeTrashAll(): Promise<PurgeAnswer>
  }
}

export interface TrashViewDeps {
  api: TrashApi
  refreshQuota(): Promise<boolean>
  onFilesChanged: Session['onFilesChanged']
  toasts?: { add(toast: Toast): string }
  t?: (key: string, params?: Record<string, unknown>) => string
  errorText?: (failure: unknown) => string
  reportError?: (error: unknown, options?: ReportOptions) => void
}

export type PurgeMode = 'single' | 'batch' | 'all'

/**
 * The trash page's state and actions: the deleted nodes page by page, a selection that never
 * spans pages, restore, and purge of one node, the selection or everything. Trashed nodes
 * count against the quota, so every change refreshes it too.
 */
export function useTrashView(deps: TrashViewDeps) {
  const { api } = deps
  const toasts = deps.toasts ?? toastManager
  const t = deps.t ?? translate
  const errorText = deps.errorText ?? defaultErrorText
  const report = deps.reportError ?? defaultReportError

  const failed = (titleKey: string, error: unknown) => {
    if (!isApiError(error)) report(error, { source: 'feature:trash' })
    toasts.add({ status: 'error', title: t(titleKey), description: errorText(error) })
  }

  // The selection keeps the order in which rows were chosen; purges send the ids in that order.
  const selected = shallowRef<ReadonlySet<string>>(new Set())
  const list = usePagedList<FileNode>({
    fetchPage: (skip, take) => api.files.trash(skip, take),
    onError: (error) => failed('trash.toast.loadFailed', error),
    onLoaded: () => {
      const shown = new Set(list.items.value.map((row) => row.id))
      const kept = [...selected.value].filter((id) => shown.has(id))
      if (kept.length !== selected.value.size) selected.value = new Set(kept)
    },
  })
  const rows = list.items

  const allSelected = computed(() => rows.value.length > 0 && rows.value.every((row) => selected.value.has(row.id)))
  function toggle(id: string): void {
    const next = new Set(selected.value)
    if (!next.delete(id)) next.add(id)
    selected.value = next
  }
  function toggleAll(): void {
    selected.value = allSelected.value ? new Set() : new Set(rows.value.map((row) => row.id))
  }

  const reloadWithQuota = () => Promise.all([list.load({ silent: true }), deps.refreshQuota()])

  const cooldown = useRefreshCooldown()
  async function refresh(): Promise<void> {
    if (!cooldown.start()) return
    const [quotaRefreshed] = await Promise.all([deps.refreshQuota(), list.load()])
    if (!quotaRefreshed) toasts.add({ status: 'error', title: t('common.refreshFailed') })
  }

  useFilesRealtimeRefresh(() => void reloadWithQuota(), { onFilesChanged: deps.onFilesChanged })

  /**
   * The toast tells the name and place the service gave: a name taken meanwhile gets a new one,
   * and a node whose folder is gone comes back at the root. A service that answers nothing
   * leaves the row's own name.
   */
  async function restore(row: FileNode): Promise<void> {
    let restored: FileNode | undefined
    try {
      restored = await api.files.restore(row.id)
    } catch (error) {
      failed('trash.toast.restoreFailed', error)
      return
    }
    await reloadWithQuota()
    const intoRoot = restored !== undefined && restored.parentId === null && Boolean(row.parentId)
    toasts.add({ status: 'success', title: t(intoRoot ? 'trash.toast.restoredToRoot' : 'trash.toast.restored'), description: restored?.name ?? row.name })
  }

  const purgeDialog = reactive({ open: false, mode: 'single' as PurgeMode, target: null as FileNode | null })
  function openPurge(mode: PurgeMode, target: FileNode | null = null): void {
    if (mode === 'single' && !target) return
    purgeDialog.mode = mode
    purgeDialog.target = target
    purgeDialog.open = true
  }
  const purgeDescription = computed(() => {
    if (purgeDialog.mode === 'all') return t('trash.dialog.purgeAll.desc')
    if (purgeDialog.mode === 'batch') return t('trash.dialog.purgeBatch.desc', { count: selected.value.size })
    return t('trash.dialog.purgeOne.desc', { name: purgeDialog.target?.name ?? '' })
  })

  async function confirmPurge(): Promise<void> {
    const { mode, target } = purgeDialog
    purgeDialog.open = false
    let answer: PurgeAnswer
    try {
      if (mode === 'all') answer = await api.files.purgeTrashAll()
      else if (mode === 'batch') answer = await api.files.purgeTrashBatch([...selected.value])
      else if (target) answer = await api.files.purgeTrash(target.id)
      else return
    } catch (error) {
      failed('trash.toast.purgeFailed', error)
      return
    }
    selected.value = new Set()
    await reloadWithQuota()
    toasts.add({
      status: 'success',
      title: t('trash.toast.purged', { count: answer.affected }),
      description: t('trash.toast.freed', { size: formatBytes(answer.freedBytes) }),
    })
  }

  return {
    list,
    rows,
    selected,
    allSelected,
    toggle,
    toggleAll,
    refresh,
    cooldown,
    restore,
    purgeDialog,
    purgeDescription,
    openPurge,
    confirmPurge,
    start: () => void list.load(),
  }
}

export type TrashView = ReturnType<typeof useTrashView>
