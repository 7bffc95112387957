// What the files page lists: the open folder by offset pages or a search by cursor pages, in the
// chosen order, with the search's debounce and the sort and view choices kept across starts.
import { computed, shallowRef, watch } from 'vue'
import { isApiError, type FileNode } from '../api'
import { useCursorList, usePagedList } from '../lists'
import type { Feedback } from './feedback'
import { fetchFolderPage, fetchSearchPage, type ListingApi } from './query'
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

/** Quiet time after the last change of the search before it runs, ms. */
export const SEARCH_DEBOUNCE_MS = 300

export interface FilesListingDeps {
  api: ListingApi
  storage: Storage | null
  feedback: Feedback
  /** A search starting, or a new order: the batch selection ends. */
  leaveBatch(): void
  /** The open folder went away (deleted or moved elsewhere). */
  folderGone(): void
}

export function useFilesListing(deps: FilesListingDeps) {
  const { api, storage, feedback } = deps
  const { toast, t, errorText } = feedback

  const currentFolder = shallowRef<string | null>(null)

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

  // The two lists: a folder by offset pages, a search by cursor pages.
  const folderList = usePagedList<FileNode>({
    fetchPage: (skip, take) => fetchFolderPage(api, currentFolder.value, sort.value, skip, take),
    onError: folderLoadFailed,
    // Rows of the folder left are never shown under the folder opened.
    scope: () => JSON.stringify(currentFolder.value),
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
  /** The folder or search shown could not be loaded: it has no rows to show. */
  const failed = computed(() => (searching.value ? searchList.failed.value : folderList.failed.value))

  function folderLoadFailed(error: unknown): void {
    // The folder went away: back to the root. The root itself cannot go away, so this never repeats.
    if (!searching.value && currentFolder.value !== null && isApiError(error) && error.status === 404) {
      toast({ status: 'info', title: t('files.toast.folderGone') })
      deps.folderGone()
      return
    }
    toast({ status: 'error', title: t('files.toast.loadFailed'), description: errorText(error) })
  }

  /** Reads the page shown again: the current search page, or the current folder page. */
  function reload(options: { silent?: boolean } = {}): Promise<boolean> {
    return searching.value ? searchList.refresh({ silent: options.silent }) : folderList.load({ silent: options.silent })
  }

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
      if (now) deps.leaveBatch()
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
  /** Opening a folder: the search ends at once, without a debounced reload. */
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
    deps.leaveBatch()
    // A search cursor belongs to the order it was made in, so a new order starts the search over.
    if (searching.value) void searchList.reset()
    else void folderList.load({ target: 1 })
  }
  const chooseSort = (key: SortKey) => applySort(chooseSortKey(sort.value, key, searching.value))
  const flipOrder = () => applySort(flipSortOrder(sort.value, searching.value))
  const sortColumn = (column: SortColumn) => applySort(sortByColumn(sort.value, column, searching.value))

  return {
    currentFolder,
    query,
    match,
    category,
    searching,
    clearSearch,
    clearSearchNow,
    stopSearchTimer,
    sort,
    effectiveKey,
    sortOptions,
    chooseSort,
    flipOrder,
    sortColumn,
    viewMode,
    folderList,
    searchList,
    rows,
    total,
    loading,
    failed,
    reload,
  }
}
