import { computed, getCurrentScope, onScopeDispose, reactive, shallowRef, watch } from 'vue'
import { isAccountLeft, isApiError, moveNodes, type FileNode, type MoveResult, type Share } from '../api'
import type { Toast } from '../components/toast'
import { showMoveResult } from '../move/moveResult'
import { isProtectedNode } from '../move/moveRules'
import type { MoveAnswer, MoveDestination } from '../move/moveDialog'
import { useRefreshCooldown } from '../lists'
import { localStore } from '../platform/localStore'
import type { RegenerateResult } from '../preview'
import type { Session } from '../session'
import type { ReportOptions } from '../telemetry/reporter'
import type { Transfer, UploadSelection } from '../transfer'
import type { UploadSummary } from '../uploads/summary'
import { trailAfterOpening, type Crumb } from './breadcrumb'
import { createFeedback } from './feedback'
import { useFilesListing } from './listing'
import { useNodeActions, type NodeActionsApi } from './nodeActions'
import { useFilesPreviewGeneration, type FilesPreviews } from './previewGeneration'
import type { ListingApi } from './query'
import { createSelection } from './selection'
import { createShareStatus, type ShareStatusApi } from './shareStatus'
import { useFilesRealtimeRefresh } from './realtimeRefresh'
import { accountLeftToast, uploadSelection } from './uploadFlow'

export { SEARCH_DEBOUNCE_MS } from './listing'

/** The service operations the files page uses. */
export interface FilesApi extends ShareStatusApi {
  files: ListingApi['files'] &
    NodeActionsApi['files'] & {
      move(id: string, parentId: string | null): Promise<FileNode>
      moveMany(ids: string[], parentId: string | null): Promise<{ items: Array<{ id: string; ok: boolean; error?: unknown }>; moved: number }>
    }
}

/** What the page needs of the transfer adapter: picking, drops and downloads. */
export type FilesTransfer = Pick<Transfer, 'downloadInApp' | 'pick' | 'pickDirectory' | 'onDrop' | 'download'>

/** The upload queue, bound to the page's adapter: uploads a selection into a folder (null: the root). */
export interface FilesUploads {
  submit(selection: UploadSelection, parentId: string | null): Promise<UploadSummary>
}

export type { FilesPreviews, RegenerateResult }

export interface FilesViewDeps {
  api: FilesApi
  refreshQuota(): Promise<boolean>
  onFilesChanged: Session['onFilesChanged']
  transfer: FilesTransfer
  /** Absent while the program has no upload queue: the page then offers no uploads. */
  uploads: FilesUploads | null
  /** Absent where previews cannot be made: no generate buttons and no backfill. */
  previews: FilesPreviews | null
  storage?: Storage | null
  toasts?: { add(toast: Toast): string; close(id?: string): void }
  t?: (key: string, params?: Record<string, unknown>) => string
  errorText?: (failure: unknown) => string
  reportError?: (error: unknown, options?: ReportOptions) => void
  writeClipboard?: (produce: () => Promise<string>) => Promise<string>
}

/**
 * The state and actions of the files page: browsing by page, search, sort, views, selection,
 * every action on files and folders, share status, uploads, downloads, preview generation and
 * the thumbnail backfill. Call in a component's setup (or an effect scope); `start` when it
 * mounts. Leaving the scope stops timers, the drop subscription and the backfill.
 */
export function useFilesView(deps: FilesViewDeps) {
  const { api, transfer, uploads, previews } = deps
  const feedback = createFeedback(deps)
  const { toast, t, errorText, failed, report } = feedback

  let mounted = false

  const listing = useFilesListing({
    api,
    storage: deps.storage === undefined ? localStore() : deps.storage,
    feedback,
    leaveBatch: () => leaveBatch(),
    folderGone: () => openRoot(),
  })
  const { currentFolder, searching, rows, folderList, reload, clearSearchNow } = listing
  const reloadSilently = () => (mounted ? reload({ silent: true }) : Promise.resolve(false))

  // Where the page is.
  const trail = shallowRef<Crumb[]>([])
  const breadcrumbMenuOpen = shallowRef(false)
  const previewNode = shallowRef<FileNode | null>(null)
  const dropHovering = shallowRef(false)

  const actions = useNodeActions({
    api,
    transfer,
    place: () => ({ id: currentFolder.value, name: trail.value.at(-1)?.name ?? t('files.root') }),
    previewNode,
    reloadSilently,
    refreshQuota: deps.refreshQuota,
    writeClipboard: deps.writeClipboard,
    feedback,
  })
  const dialogs = {
    ...actions.dialogs,
    move: reactive({ open: false, targets: [] as FileNode[] }),
    share: reactive({ open: false, target: null as FileNode | null }),
  }

  // Batch selection.
  const batchMode = shallowRef(false)
  // A Shift range never reaches across pages: another page or folder, or a search, drops its anchor.
  const selection = createSelection(rows, () => (searching.value ? 'search' : `${currentFolder.value}:${folderList.page.value}`))
  function leaveBatch(): void {
    batchMode.value = false
    selection.clear()
  }
  function toggleBatch(): void {
    if (batchMode.value) leaveBatch()
    else if (!searching.value) batchMode.value = true
  }
  function checkboxClick(index: number, event: { shiftKey?: boolean }): void {
    if (event.shiftKey) selection.addRange(index)
    else selection.toggle(index)
  }
  /** A click on a row's name: selects in batch mode with Ctrl, Cmd or Shift; otherwise opens. */
  function nameClick(index: number, event: { ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean }): void {
    const node = rows.value[index]
    if (!node) return
    if (batchMode.value && !searching.value) {
      if (event.ctrlKey || event.metaKey) return selection.toggle(index)
      if (event.shiftKey) return selection.addRange(index)
    }
    open(node)
  }
  const selectionBarVisible = computed(() => selection.count.value > 0 && !searching.value)

  // Browsing.
  function openFolder(folder: Crumb): void {
    const fromSearch = searching.value
    breadcrumbMenuOpen.value = false
    leaveBatch()
    clearSearchNow()
    trail.value = trailAfterOpening(trail.value, folder, fromSearch)
    currentFolder.value = folder.id
    void folderList.load({ target: 1 })
  }
  function openRoot(): void {
    breadcrumbMenuOpen.value = false
    leaveBatch()
    clearSearchNow()
    trail.value = []
    currentFolder.value = null
    void folderList.load({ target: 1 })
  }
  /** Opens the folder at the end of a whole trail (the move dialog's path below the root). */
  function openTrail(crumbs: readonly Crumb[]): void {
    const last = crumbs[crumbs.length - 1]
    if (!last) return openRoot()
    breadcrumbMenuOpen.value = false
    leaveBatch()
    clearSearchNow()
    trail.value = crumbs.map((crumb) => ({ id: crumb.id, name: crumb.name }))
    currentFolder.value = last.id
    void folderList.load({ target: 1 })
  }
  /** A folder opens; a file opens in the preview dialog. */
  function open(node: FileNode): void {
    if (node.type === 'FOLDER') openFolder({ id: node.id, name: node.name })
    else previewNode.value = node
  }

  // Uploads: picked files or a folder, or a drop of outside files.
  function uploadChosen(selection: UploadSelection): Promise<void> {
    if (!uploads) return Promise.resolve()
    return uploadSelection(selection, {
      submit: (accepted) => uploads.submit(accepted, currentFolder.value),
      toast,
      t,
      errorText,
      reload: reloadSilently,
      refreshQuota: deps.refreshQuota,
    })
  }
  async function pick(kind: 'files' | 'directory'): Promise<void> {
    let selection: UploadSelection
    try {
      selection = kind === 'directory' ? await transfer.pickDirectory() : await transfer.pick()
    } catch (error) {
      if (isAccountLeft(error)) toast(accountLeftToast(t))
      else failed('files.toast.pickFailed', error)
      return
    }
    await uploadChosen(selection)
  }

  // Share status of the listed nodes.
  const shares = createShareStatus(api, (error) => {
    if (!isApiError(error)) report(error, { source: 'feature:shares' })
    toast({ status: 'error', title: t('files.toast.shareStatusFailed') })
  })

  watch(rows, (now) => void shares.load(now.map((row) => row.id)))
  const generation = useFilesPreviewGeneration(previews, rows, reloadSilently, feedback)

  // Refresh: the button with its cooldown, and realtime change notices.
  const cooldown = useRefreshCooldown()
  async function refresh(): Promise<void> {
    if (!cooldown.start()) return
    const [quotaRefreshed] = await Promise.all([deps.refreshQuota(), reload()])
    if (!quotaRefreshed) toast({ status: 'error', title: t('common.refreshFailed') })
  }
  useFilesRealtimeRefresh(
    () => {
      void reloadSilently()
      void deps.refreshQuota()
    },
    { onFilesChanged: deps.onFilesChanged },
  )

  // Entry points of the share and move dialogs: they open on these targets.
  function openShare(node: FileNode): void {
    dialogs.share.target = node
    dialogs.share.open = true
  }
  function openMove(targets: FileNode[]): void {
    // A selection may hold system-protected folders, which cannot move: the dialog moves the rest,
    // as a drag of the same selection does.
    const movable = targets.filter((node) => !isProtectedNode(node))
    if (movable.length === 0) return
    dialogs.move.targets = movable
    dialogs.move.open = true
  }
  /** The node menu's move: the whole selection when the node belongs to one of several. */
  const moveFromMenu = (node: FileNode) => openMove(selection.targetsFor(node))
  const moveSelection = () => openMove([...selection.selected.value.values()])
  const shareSaved = (share: Share) => shares.added(share)

  // Moving: the move dialog's result, and drops of rows or tiles onto a folder.
  const moveToast = (result: MoveResult) => showMoveResult(result, { toast, t, errorText })
  /**
   * After the dialog moved anything, the destination opens; the toast tells how it went. A move
   * answered after its dialog was closed only reloads: the user may have gone elsewhere since.
   */
  function movedByDialog(result: MoveResult, destination: MoveDestination, answer: MoveAnswer = { late: false }): void {
    if (result.moved > 0 && answer.late) void reloadSilently()
    else if (result.moved > 0) {
      leaveBatch()
      if (destination.id === null) openRoot()
      else openTrail(destination.trail ?? [{ id: destination.id, name: destination.name }])
    }
    moveToast(result)
  }
  async function dropOnFolder(nodes: FileNode[], target: FileNode): Promise<void> {
    let result: MoveResult
    try {
      result = await moveNodes(api, nodes, target.id)
    } catch (error) {
      failed('files.toast.moveFailed', error, 'feature:move')
      return
    }
    if (result.moved > 0) leaveBatch()
    void reloadSilently()
    moveToast(result)
  }

  // Life cycle.
  let unsubscribeDrop: (() => void) | null = null
  function start(): void {
    if (mounted) return
    mounted = true
    if (uploads) {
      unsubscribeDrop = transfer.onDrop({
        hovering: (active) => (dropHovering.value = active),
        drop: (selection) => void uploadChosen(selection),
        error: (reason) => toast(isAccountLeft(reason) ? accountLeftToast(t) : { status: 'error', title: t('files.toast.scanFailed'), description: errorText(reason) }),
      })
    }
    void folderList.load()
  }
  function stop(): void {
    mounted = false
    listing.stopSearchTimer()
    unsubscribeDrop?.()
    unsubscribeDrop = null
    dropHovering.value = false
    generation.stopBackfill()
  }
  if (getCurrentScope()) onScopeDispose(stop)

  return {
    // where
    currentFolder,
    trail,
    breadcrumbMenuOpen,
    openFolder,
    openRoot,
    openTrail,
    open,
    // lists, search and sort
    rows,
    total: listing.total,
    loading: listing.loading,
    failed: listing.failed,
    folderList,
    searchList: listing.searchList,
    reload,
    refresh,
    cooldown,
    query: listing.query,
    match: listing.match,
    category: listing.category,
    searching,
    clearSearch: listing.clearSearch,
    sort: listing.sort,
    effectiveKey: listing.effectiveKey,
    sortOptions: listing.sortOptions,
    chooseSort: listing.chooseSort,
    flipOrder: listing.flipOrder,
    sortColumn: listing.sortColumn,
    viewMode: listing.viewMode,
    // selection
    batchMode,
    toggleBatch,
    leaveBatch,
    selection,
    selectionBarVisible,
    checkboxClick,
    nameClick,
    // actions
    dialogs,
    openCreateFolder: actions.openCreateFolder,
    submitCreateFolder: actions.submitCreateFolder,
    openRename: actions.openRename,
    submitRename: actions.submitRename,
    openDelete: actions.openDelete,
    confirmDelete: actions.confirmDelete,
    copyLink: actions.copyLink,
    download: actions.download,
    canUpload: uploads !== null,
    pick,
    dropHovering,
    shareByNode: shares.byNode,
    openShare,
    shareSaved,
    openMove,
    moveFromMenu,
    moveSelection,
    movedByDialog,
    dropOnFolder,
    // previews
    previewNode,
    generating: generation.generating,
    canGenerate: generation.canGenerate,
    generatePreview: generation.generatePreview,
    backfillCount: generation.backfillCount,
    // life cycle
    start,
    stop,
  }
}

export type FilesView = ReturnType<typeof useFilesView>
