import { computed, getCurrentScope, onScopeDispose, reactive, shallowRef, watch } from 'vue'
import { errorText as defaultErrorText, isApiError, moveNodes, toBigInt, type FileNode, type MoveResult, type Share, type UrlAnswer } from '../api'
import { toastManager, type Toast } from '../components/toast'
import { translate } from '../i18n'
import { showMoveResult } from '../move/moveResult'
import { isProtectedNode } from '../move/moveRules'
import type { MoveDestination } from '../move/moveDialog'
import { useCursorList, usePagedList, useRefreshCooldown } from '../lists'
import type { RegenerateResult } from '../preview'
import type { Session } from '../session'
import { reportError as defaultReportError, type ReportOptions } from '../telemetry/reporter'
import type { Transfer, UploadSelection } from '../transfer'
import { validateNodeName } from '../uploads/nodeName'
import type { UploadSummary } from '../uploads/summary'
import { createBackfillQueue } from './backfill'
import { trailAfterOpening, type Crumb } from './breadcrumb'
import { writeClipboardText } from './clipboard'
import { fetchFolderPage, fetchSearchPage, type ListingApi } from './query'
import { createSelection } from './selection'
import { createShareStatus, type ShareStatusApi } from './shareStatus'
import { useFilesRealtimeRefresh } from './realtimeRefresh'
import {
  chooseSortKey,
  EMPTY_SEARCH,
  effectiveSortKey,
  flipSortOrder,
  isSearching,
  readStoredSort,
  readStoredViewMode,
  SEARCH_SORT_KEYS,
  sortByColumn,
  SORT_KEYS,
  writeStoredSort,
  writeStoredViewMode,
  type MatchMode,
  type SearchCategory,
  type SearchState,
  type SortColumn,
  type SortKey,
  type SortState,
  type ViewMode,
} from './sort'
import { localStore } from '../platform/localStore'
import { hasThumbnail } from './tileMedia'
import { uploadSelection } from './uploadFlow'

/** Quiet time after the last change of the search before it runs, ms. */
export const SEARCH_DEBOUNCE_MS = 300

/** The service operations the files page uses. */
export interface FilesApi extends ShareStatusApi {
  files: ListingApi['files'] & {
    createFolder(name: string, parentId?: string | null): Promise<FileNode>
    rename(id: string, name: string): Promise<FileNode>
    remove(id: string): Promise<unknown>
    accessUrl(id: string): Promise<UrlAnswer>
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

export type { RegenerateResult }

/** Preview generation from the stored copy of a file, with the generator's type and size limits. */
export interface FilesPreviews {
  /** A picture type the generator can decode. */
  acceptsImage(mimeType: string | null | undefined): boolean
  imageMaxBytes: number
  videoMaxBytes: number
  regenerate(node: FileNode): Promise<RegenerateResult>
}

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

const isVideoType = (mimeType: string | null | undefined) => (mimeType ?? '').toLowerCase().startsWith('video/')

/** The node's size as an integer, or null when it is no whole decimal number. */
function sizeOf(node: FileNode): bigint | null {
  try {
    return node.size === null || node.size === undefined ? null : toBigInt(node.size)
  } catch {
    return null
  }
}

/** A 4xx answer of the service: told to the user, never reported. */
const isClientError = (error: unknown) => isApiError(error) && error.status >= 400 && error.status < 500

/**
 * The state and actions of the files page: browsing by page, search, sort, views, selection,
 * every action on files and folders, share status, uploads, downloads, preview generation and
 * the thumbnail backfill. Call in a component's setup (or an effect scope); `start` when it
 * mounts. Leaving the scope stops timers, the drop subscription and the backfill.
 */
export function useFilesView(deps: FilesViewDeps) {
  const { api, transfer, uploads, previews } = deps
  const storage = deps.storage === undefined ? localStore() : deps.storage
  const toasts = deps.toasts ?? toastManager
  const t = deps.t ?? translate
  const errorText = deps.errorText ?? defaultErrorText
  const report = deps.reportError ?? defaultReportError
  const writeClipboard = deps.writeClipboard ?? ((produce: () => Promise<string>) => writeClipboardText(produce))

  let mounted = false

  // Where the page is.
  const currentFolder = shallowRef<string | null>(null)
  const trail = shallowRef<Crumb[]>([])
  const breadcrumbMenuOpen = shallowRef(false)

  // Search.
  const query = shallowRef(EMPTY_SEARCH.query)
  const match = shallowRef<MatchMode>(EMPTY_SEARCH.match)
  const category = shallowRef<SearchCategory>(EMPTY_SEARCH.category)
  const searchState = (): SearchState => ({ query: query.value, match: match.value, category: category.value })
  const searching = computed(() => isSearching(searchState()))

  // Sort and view, kept across starts.
  const sort = shallowRef<SortState>(readStoredSort(storage))
  const viewMode = shallowRef<ViewMode>(readStoredViewMode(storage))
  watch(sort, (value) => writeStoredSort(storage, value))
  watch(viewMode, (value) => writeStoredViewMode(storage, value))
  const effectiveKey = computed<SortKey>(() => effectiveSortKey(sort.value.key, searching.value))
  const sortOptions = computed<readonly SortKey[]>(() => (searching.value ? SEARCH_SORT_KEYS : SORT_KEYS))

  const generating = shallowRef<ReadonlySet<string>>(new Set())
  const previewNode = shallowRef<FileNode | null>(null)
  const dropHovering = shallowRef(false)
  const dialogs = {
    folder: reactive({ open: false, name: '' }),
    rename: reactive({ open: false, name: '', target: null as FileNode | null }),
    remove: reactive({ open: false, target: null as FileNode | null }),
    move: reactive({ open: false, targets: [] as FileNode[] }),
    share: reactive({ open: false, target: null as FileNode | null }),
  }

  const toast = (value: Toast) => toasts.add(value)
  const failed = (titleKey: string, error: unknown, source = 'feature:files') => {
    if (!isApiError(error)) report(error, { source })
    toast({ status: 'error', title: t(titleKey), description: errorText(error) })
  }

  // The two lists: a folder by offset pages, a search by cursor pages.
  const folderList = usePagedList<FileNode>({
    fetchPage: (skip, take) => fetchFolderPage(api, currentFolder.value, sort.value, skip, take),
    onError: folderLoadFailed,
  })
  const searchList = useCursorList<FileNode>({
    fetchPage: (cursor, take) => fetchSearchPage(api, searchState(), sort.value, cursor, take),
    onError: (error) => toast({ status: 'error', title: t('files.toast.loadFailed'), description: errorText(error) }),
    // A refresh while the search text is still being typed must not send the old text's cursor.
    scope: () => JSON.stringify([query.value.trim(), match.value, category.value, sort.value.key, sort.value.order]),
  })
  const rows = computed<FileNode[]>(() => (searching.value ? searchList.items.value : folderList.items.value))
  const total = computed(() => (searching.value ? searchList.total.value : folderList.total.value))
  const loading = computed(() => (searching.value ? searchList.loading.value : folderList.loading.value))

  function folderLoadFailed(error: unknown): void {
    // The folder went away (deleted or moved elsewhere): back to the root. The root itself
    // cannot go away, so this never repeats.
    if (!searching.value && currentFolder.value !== null && isApiError(error) && error.status === 404) {
      toast({ status: 'info', title: t('files.toast.folderGone') })
      openRoot()
      return
    }
    toast({ status: 'error', title: t('files.toast.loadFailed'), description: errorText(error) })
  }

  /** Reads the page shown again: the current search page, or the current folder page. */
  function reload(options: { silent?: boolean } = {}): Promise<boolean> {
    return searching.value ? searchList.refresh({ silent: options.silent }) : folderList.load({ silent: options.silent })
  }
  const reloadSilently = () => (mounted ? reload({ silent: true }) : Promise.resolve(false))

  // Search: every change restarts the debounce; programmatic clearing skips it.
  let searchTimer: ReturnType<typeof setTimeout> | undefined
  let quietSearchChange = false
  const stopSearchTimer = () => {
    if (searchTimer !== undefined) clearTimeout(searchTimer)
    searchTimer = undefined
  }
  watch(
    [query, match, category],
    () => {
      if (quietSearchChange) return
      stopSearchTimer()
      searchTimer = setTimeout(() => {
        searchTimer = undefined
        if (searching.value) void searchList.reset()
        else void folderList.load({ target: 1 })
      }, SEARCH_DEBOUNCE_MS)
    },
    { flush: 'sync' },
  )
  watch(
    searching,
    (now) => {
      if (now) leaveBatch()
    },
    { flush: 'sync' },
  )

  function setSearch(values: SearchState): void {
    query.value = values.query
    match.value = values.match
    category.value = values.category
  }
  /** Escape in the search field: the search ends through the debounce like any change. */
  const clearSearch = () => setSearch({ ...EMPTY_SEARCH })
  function clearSearchNow(): void {
    quietSearchChange = true
    try {
      setSearch({ ...EMPTY_SEARCH })
    } finally {
      quietSearchChange = false
    }
    stopSearchTimer()
  }

  // Sort.
  function applySort(next: SortState | null): void {
    if (!next || (next.key === sort.value.key && next.order === sort.value.order)) return
    sort.value = next
    leaveBatch()
    // A search cursor belongs to the order it was made in, so a new order starts the search over.
    if (searching.value) void searchList.reset()
    else void folderList.load({ target: 1 })
  }
  const chooseSort = (key: SortKey) => applySort(chooseSortKey(sort.value, key, searching.value))
  const flipOrder = () => applySort(flipSortOrder(sort.value, searching.value))
  const sortColumn = (column: SortColumn) => applySort(sortByColumn(sort.value, column, searching.value))

  // Batch selection.
  const batchMode = shallowRef(false)
  const selection = createSelection(rows)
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

  // New folder.
  function openCreateFolder(): void {
    dialogs.folder.name = ''
    dialogs.folder.open = true
  }
  /** False (and the dialog stays) when the name breaks the rules. */
  function nameAccepted(name: string): boolean {
    const problem = validateNodeName(name)
    if (!problem) return true
    toast({ status: 'error', title: t(`files.validation.${problem}`) })
    return false
  }
  async function submitCreateFolder(): Promise<void> {
    const name = dialogs.folder.name.trim()
    if (!nameAccepted(name)) return
    dialogs.folder.open = false
    try {
      await api.files.createFolder(name, currentFolder.value)
    } catch (error) {
      failed('files.toast.createFailed', error)
      return
    }
    void reloadSilently()
    toast({ status: 'success', title: t('files.toast.folderCreated'), description: name })
  }

  // Rename.
  function openRename(node: FileNode): void {
    dialogs.rename.target = node
    dialogs.rename.name = node.name
    dialogs.rename.open = true
  }
  async function submitRename(): Promise<void> {
    const target = dialogs.rename.target
    if (!target) return
    const name = dialogs.rename.name.trim()
    if (!nameAccepted(name)) return
    dialogs.rename.open = false
    if (name === target.name) return
    let renamed: FileNode
    try {
      renamed = await api.files.rename(target.id, name)
    } catch (error) {
      failed('files.toast.renameFailed', error)
      return
    }
    void reloadSilently()
    const shown = previewNode.value
    if (shown && shown.id === target.id) previewNode.value = { ...shown, name: renamed.name }
    toast({ status: 'success', title: t('files.toast.renamed'), description: renamed.name })
  }

  // Delete to the trash.
  function openDelete(node: FileNode): void {
    dialogs.remove.target = node
    dialogs.remove.open = true
  }
  async function confirmDelete(): Promise<void> {
    const target = dialogs.remove.target
    if (!target) return
    dialogs.remove.open = false
    try {
      await api.files.remove(target.id)
    } catch (error) {
      failed('files.toast.deleteFailed', error)
      return
    }
    if (previewNode.value?.id === target.id) previewNode.value = null
    void Promise.all([reloadSilently(), deps.refreshQuota()])
    toast({ status: 'success', title: t('files.toast.trashed'), description: target.name })
  }

  // Direct link and download (files only).
  async function copyLink(node: FileNode): Promise<void> {
    if (node.type !== 'FILE') return
    let expiresIn: number | undefined
    try {
      await writeClipboard(async () => {
        const answer = await api.files.accessUrl(node.id)
        expiresIn = answer.expiresIn
        return answer.url
      })
    } catch (error) {
      failed('files.toast.copyFailed', error)
      return
    }
    const title =
      typeof expiresIn === 'number' && Number.isFinite(expiresIn)
        ? t('files.toast.linkCopiedTemporary', { minutes: Math.round(expiresIn / 60) })
        : t('files.toast.linkCopied')
    toast({ status: 'success', title, description: node.name })
  }

  async function download(node: FileNode): Promise<void> {
    if (node.type !== 'FILE') return
    try {
      await transfer.download({ id: node.id, name: node.name, size: node.size ?? null })
    } catch (error) {
      if (!isClientError(error)) report(error, { source: 'feature:download' })
      toast({ status: 'error', title: t('files.toast.downloadFailed'), description: errorText(error) })
    }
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
      failed('files.toast.pickFailed', error)
      return
    }
    await uploadChosen(selection)
  }

  // Share status of the listed nodes.
  const shares = createShareStatus(api, (error) => {
    if (!isApiError(error)) report(error, { source: 'feature:shares' })
    toast({ status: 'error', title: t('files.toast.shareStatusFailed') })
  })

  // Preview generation: on request, and the backfill of files that never had any.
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
        toasts.close(pending)
        await reloadSilently().catch(() => false)
        toast({ status: 'error', title: t('files.toast.previewFailed'), description: errorText(error) })
        return
      }
      toasts.close(pending)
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

  const backfill = previews
    ? createBackfillQueue<FileNode>({
        eligible: backfillEligible,
        generate: (node) => previews.regenerate(node),
        drained: () => void reloadSilently(),
      })
    : null
  const backfillCount = computed(() => backfill?.count.value ?? 0)

  watch(rows, (now) => {
    void shares.load(now.map((row) => row.id))
    backfill?.rowsChanged(now)
  })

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
  /** After the dialog moved anything, the destination opens; the toast tells how it went. */
  function movedByDialog(result: MoveResult, destination: MoveDestination): void {
    if (result.moved > 0) {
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
        error: (reason) => toast({ status: 'error', title: t('files.toast.scanFailed'), description: errorText(reason) }),
      })
    }
    void folderList.load()
  }
  function stop(): void {
    mounted = false
    stopSearchTimer()
    unsubscribeDrop?.()
    unsubscribeDrop = null
    dropHovering.value = false
    backfill?.stop()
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
    // lists
    rows,
    total,
    loading,
    folderList,
    searchList,
    reload,
    refresh,
    cooldown,
    // search and sort
    query,
    match,
    category,
    searching,
    clearSearch,
    sort,
    effectiveKey,
    sortOptions,
    chooseSort,
    flipOrder,
    sortColumn,
    viewMode,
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
    openCreateFolder,
    submitCreateFolder,
    openRename,
    submitRename,
    openDelete,
    confirmDelete,
    copyLink,
    download,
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
    generating,
    canGenerate,
    generatePreview,
    backfillCount,
    // life cycle
    start,
    stop,
  }
}

export type FilesView = ReturnType<typeof useFilesView>
