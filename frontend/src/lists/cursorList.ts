import { computed, shallowRef } from 'vue'
import { LIST_PAGE_SIZE } from './pagedList'

export interface CursorPage<T> {
  items: T[]
  total: number
  /** The next page's cursor; absent or null on the last page. */
  nextCursor?: string | null
}

export interface CursorListOptions<T> {
  /** `cursor` is null for the first page. */
  fetchPage(cursor: string | null, take: number): Promise<CursorPage<T>>
  onError(error: unknown): void
  /**
   * What the cursors and rows belong to (the search text, say); read it from reactive state. A
   * cursor is only ever sent with the scope it was given for: once the scope changed, every load
   * starts over at the first page. Rows are shown only under their own scope (see `useCursorList`).
   */
  scope?: () => string
}

/**
 * A list loaded in cursor pages (the service's search): forward with the cursor of the last
 * answer, back through a stack of the cursors shown before. Every call is numbered and only
 * the newest answer is applied; a failed reload of the scope shown changes nothing.
 *
 * Rows are shown only under the scope they were loaded for: once the scope changed the list is
 * loading and empty until its own rows come (also while nothing has been asked for yet, as
 * while a search waits for its debounce), and failed and empty when they cannot be loaded.
 */
export function useCursorList<T>(options: CursorListOptions<T>) {
  const held = shallowRef<T[]>([])
  const heldTotal = shallowRef(0)
  const heldFailed = shallowRef(false)
  const busy = shallowRef(false)
  const canPrevious = shallowRef(false)
  const canNext = shallowRef(false)
  let current: string | null = null
  let following: string | null = null
  let backStack: (string | null)[] = []
  let requests = 0
  const scopeNow = () => options.scope?.() ?? ''
  const loadedScope = shallowRef(scopeNow())
  const shown = computed(() => loadedScope.value === scopeNow())

  /** What the list holds after an answer (or a failure) for `scope`. */
  interface Held {
    items: T[]
    total: number
    failed: boolean
    cursor: string | null
    next: string | null
    stack: (string | null)[]
  }
  function hold(scope: string, page: Held): void {
    loadedScope.value = scope
    held.value = page.items
    heldTotal.value = page.total
    heldFailed.value = page.failed
    current = page.cursor
    following = page.next
    backStack = page.stack
    canPrevious.value = page.stack.length > 0
    canNext.value = following !== null
  }

  async function fetch(cursor: string | null, stack: (string | null)[], silent = false): Promise<boolean> {
    const scope = scopeNow()
    if (scope !== loadedScope.value && (cursor !== null || stack.length > 0)) return fetch(null, [], silent)
    const id = ++requests
    if (!silent) busy.value = true
    try {
      const answer = await options.fetchPage(cursor, LIST_PAGE_SIZE)
      if (id !== requests) return false
      hold(scope, { items: answer.items, total: answer.total, failed: false, cursor, next: answer.nextCursor ?? null, stack })
      return true
    } catch (error) {
      if (id !== requests) return false
      // Nothing of this scope to show: the rows of another one would say what is not.
      if (scope !== loadedScope.value) hold(scope, { items: [], total: 0, failed: true, cursor: null, next: null, stack: [] })
      options.onError(error)
      return false
    } finally {
      if (id === requests) busy.value = false
    }
  }

  return {
    items: computed(() => (shown.value ? held.value : [])),
    total: computed(() => (shown.value ? heldTotal.value : 0)),
    loading: computed(() => busy.value || !shown.value),
    /** The scope shown could not be loaded: no rows, and the page says so. */
    failed: computed(() => shown.value && heldFailed.value),
    canPrevious: computed(() => shown.value && canPrevious.value),
    canNext: computed(() => shown.value && canNext.value),
    /** The first page, with an empty back stack. */
    reset: () => fetch(null, []),
    /** The page shown now, again. */
    refresh: (refresh: { silent?: boolean } = {}) => fetch(current, [...backStack], refresh.silent),
    next: async () => (following === null ? false : fetch(following, [...backStack, current])),
    back: async () => (backStack.length === 0 ? false : fetch(backStack[backStack.length - 1], backStack.slice(0, -1))),
  }
}

export type CursorListStore<T> = ReturnType<typeof useCursorList<T>>
