// Sort and search rules of the files page: which key the service is asked to sort by, what the
// sort menu, the order button and the list's column headers change, and the stored choices.

export const SORT_KEYS = ['createdAt', 'name', 'size', 'updatedAt'] as const
export type SortKey = (typeof SORT_KEYS)[number]
export type SortOrder = 'asc' | 'desc'

export interface SortState {
  key: SortKey
  order: SortOrder
}

/** The keys the service can sort a search by. */
export const SEARCH_SORT_KEYS: readonly SortKey[] = ['name', 'createdAt']

export const MATCH_MODES = ['contains', 'prefix', 'suffix'] as const
export type MatchMode = (typeof MATCH_MODES)[number]

export const SEARCH_CATEGORIES = ['all', 'folder', 'image', 'video', 'audio', 'document', 'archive', 'other'] as const
export type SearchCategory = (typeof SEARCH_CATEGORIES)[number]

export interface SearchState {
  query: string
  match: MatchMode
  category: SearchCategory
}

export const EMPTY_SEARCH: Readonly<SearchState> = Object.freeze({ query: '', match: 'contains', category: 'all' })

/** A search runs when there is text to look for or a category other than "all". */
export function isSearching(search: SearchState): boolean {
  return search.query.trim() !== '' || search.category !== 'all'
}

export const isSortKey = (value: unknown): value is SortKey => SORT_KEYS.includes(value as SortKey)
const isSortOrder = (value: unknown): value is SortOrder => value === 'asc' || value === 'desc'

/** Names read A to Z; sizes and times newest or largest first. */
export function defaultOrder(key: SortKey): SortOrder {
  return key === 'name' ? 'asc' : 'desc'
}

const flipped = (order: SortOrder): SortOrder => (order === 'asc' ? 'desc' : 'asc')

/** The key the service is asked for: a search cannot sort by size or modification time, so those sort by name. */
export function effectiveSortKey(key: SortKey, searching: boolean): SortKey {
  return searching && !SEARCH_SORT_KEYS.includes(key) ? 'name' : key
}

/** A key chosen in the sort menu: a different key than the one in effect starts with its default order. */
export function chooseSortKey(sort: SortState, chosen: SortKey, searching: boolean): SortState {
  if (chosen === effectiveSortKey(sort.key, searching)) return sort
  return { key: chosen, order: defaultOrder(chosen) }
}

/**
 * The order button: the order in effect turns round, and the key in effect becomes the stored
 * key (a search that sorts by name in place of "size" keeps sorting by name afterwards).
 */
export function flipSortOrder(sort: SortState, searching: boolean): SortState {
  return { key: effectiveSortKey(sort.key, searching), order: flipped(sort.order) }
}

export type SortColumn = 'name' | 'size' | 'modified'

/** Whether a column header can sort now: size and modification time cannot while searching. */
export function columnSortable(column: SortColumn, searching: boolean): boolean {
  return column === 'name' || !searching
}

/**
 * A click on a column header. Name and size sort by themselves (turning the order round when
 * they are already in effect); the modified column turns the order round while a time is in
 * effect and otherwise sorts by modification time. Null when the column cannot sort now.
 */
export function sortByColumn(sort: SortState, column: SortColumn, searching: boolean): SortState | null {
  if (!columnSortable(column, searching)) return null
  const effective = effectiveSortKey(sort.key, searching)
  if (column === 'modified') {
    if (effective === 'createdAt' || effective === 'updatedAt') return flipSortOrder(sort, searching)
    return { key: 'updatedAt', order: defaultOrder('updatedAt') }
  }
  if (effective === column) return flipSortOrder(sort, searching)
  return { key: column, order: defaultOrder(column) }
}

export const SORT_STORAGE_KEY = 'ts-files-sort'
export const VIEW_MODE_STORAGE_KEY = 'ts-files-view-mode'

export type ViewMode = 'list' | 'grid'

/**
 * The stored sort. A key outside the four reads as "createdAt"; an order other than "asc" or
 * "desc" as the key's default; anything unreadable as creation time, newest first.
 */
export function readStoredSort(storage: Storage | null): SortState {
  const fallback: SortState = { key: 'createdAt', order: 'desc' }
  let text: string | null
  try {
    text = storage?.getItem(SORT_STORAGE_KEY) ?? null
  } catch {
    return fallback
  }
  if (text === null) return fallback
  let value: unknown
  try {
    value = JSON.parse(text)
  } catch {
    return fallback
  }
  if (value === null || typeof value !== 'object') return fallback
  const { key: storedKey, order: storedOrder } = value as { key?: unknown; order?: unknown }
  const key = isSortKey(storedKey) ? storedKey : 'createdAt'
  return { key, order: isSortOrder(storedOrder) ? storedOrder : defaultOrder(key) }
}

export function writeStoredSort(storage: Storage | null, sort: SortState): void {
  try {
    storage?.setItem(SORT_STORAGE_KEY, JSON.stringify({ key: sort.key, order: sort.order }))
  } catch {
    // A full or refused storage only loses the choice for the next start.
  }
}

/** "grid" is the grid; anything else, the list. */
export function readStoredViewMode(storage: Storage | null): ViewMode {
  try {
    return storage?.getItem(VIEW_MODE_STORAGE_KEY) === 'grid' ? 'grid' : 'list'
  } catch {
    return 'list'
  }
}

export function writeStoredViewMode(storage: Storage | null, mode: ViewMode): void {
  try {
    storage?.setItem(VIEW_MODE_STORAGE_KEY, mode)
  } catch {
    // As for the sort.
  }
}
