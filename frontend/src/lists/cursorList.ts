import { readonly, shallowRef, type Ref } from 'vue'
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
   * What the cursors belong to (the search text, say). A cursor is only ever sent with the
   * scope it was given for: once the scope changed, every load starts over at the first page.
   */
  scope?: () => string
}

/**
 * A list loaded in cursor pages (the service's search): forward with the cursor of the last
 * answer, back through a stack of the cursors shown before. Every call is numbered and only
 * the newest answer is applied; a failure changes nothing.
 */
export function useCursorList<T>(options: CursorListOptions<T>) {
  const items = shallowRef<T[]>([]) as Ref<T[]>
  const total = shallowRef(0)
  const loading = shallowRef(false)
  const canPrevious = shallowRef(false)
  const canNext = shallowRef(false)
  let current: string | null = null
  let following: string | null = null
  let backStack: (string | null)[] = []
  let requests = 0
  const scopeNow = () => options.scope?.() ?? ''
  let loadedScope = scopeNow()

  async function fetch(cursor: string | null, stack: (string | null)[], silent = false): Promise<boolean> {
    const scope = scopeNow()
    if (scope !== loadedScope && (cursor !== null || stack.length > 0)) return fetch(null, [], silent)
    const id = ++requests
    if (!silent) loading.value = true
    try {
      const answer = await options.fetchPage(cursor, LIST_PAGE_SIZE)
      if (id !== requests) return false
      loadedScope = scope
      items.value = answer.items
      total.value = answer.total
      current = cursor
      following = answer.nextCursor ?? null
      backStack = stack
      canPrevious.value = stack.length > 0
      canNext.value = following !== null
      return true
    } catch (error) {
      if (id === requests) options.onError(error)
      return false
    } finally {
      if (id === requests) loading.value = false
    }
  }

  return {
    items,
    total,
    loading: readonly(loading),
    canPrevious: readonly(canPrevious),
    canNext: readonly(canNext),
    /** The first page, with an empty back stack. */
    reset: () => fetch(null, []),
    /** The page shown now, again. */
    refresh: (refresh: { silent?: boolean } = {}) => fetch(current, [...backStack], refresh.silent),
    next: async () => (following === null ? false : fetch(following, [...backStack, current])),
    back: async () => (backStack.length === 0 ? false : fetch(backStack[backStack.length - 1], backStack.slice(0, -1))),
  }
}

export type CursorListStore<T> = ReturnType<typeof useCursorList<T>>
