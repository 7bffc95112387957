import { computed, readonly, shallowRef } from 'vue'

/** Rows per page of every list of the files, shares and trash pages. */
export const LIST_PAGE_SIZE = 50

export interface OffsetPage<T> {
  items: T[]
  total: number
}

export interface PagedListOptions<T> {
  fetchPage(skip: number, take: number): Promise<OffsetPage<T>>
  onError(error: unknown): void
  onLoaded?(): void
  /**
   * What the rows belong to (a folder, a status filter); read it from reactive state. The list
   * shows rows only under the scope they were loaded for (see `usePagedList`).
   */
  scope?: () => string
}

export interface LoadOptions {
  /** Keep the loading state as it is (background refreshes). */
  silent?: boolean
  /** The page to show; the page indicator switches to it at once. */
  target?: number
}

export function pageCount(total: number, pageSize = LIST_PAGE_SIZE): number {
  return Math.max(1, Math.ceil(total / pageSize))
}

/**
 * A list loaded in offset pages of `LIST_PAGE_SIZE` rows. Only the newest load is applied:
 * an answer that arrives after a later load started is dropped, so a slow page never
 * overwrites a newer one, and only the newest load clears `loading`.
 *
 * Rows are shown only under the scope they were loaded for. While the scope has changed and
 * its rows have not come, the list is loading and empty; when its load fails, the list is
 * `failed` and empty (a failed reload of the same scope keeps its rows). The first load
 * counts as a new scope: a list that never loaded is failed, not empty.
 */
export function usePagedList<T>(options: PagedListOptions<T>) {
  const held = shallowRef<T[]>([])
  const heldTotal = shallowRef(0)
  /** The scope of the held rows; null until the first load ended. */
  const heldScope = shallowRef<string | null>(null)
  const heldFailed = shallowRef(false)
  const page = shallowRef(1)
  const busy = shallowRef(true)
  let requests = 0
  const scopeNow = () => options.scope?.() ?? ''
  const current = computed(() => heldScope.value === scopeNow())

  async function load(load: LoadOptions = {}): Promise<boolean> {
    const id = ++requests
    const scope = scopeNow()
    const shownBefore = page.value
    let wanted = load.target ?? page.value
    if (load.target !== undefined) page.value = load.target
    if (!load.silent) busy.value = true
    try {
      // A page past the end (rows were removed meanwhile) becomes the last page; each
      // repeat asks for a lower page, so this ends at page 1 at the latest.
      for (;;) {
        const answer = await options.fetchPage((wanted - 1) * LIST_PAGE_SIZE, LIST_PAGE_SIZE)
        if (id !== requests) return false
        const last = pageCount(answer.total)
        if (wanted > last) {
          wanted = last
          continue
        }
        page.value = wanted
        held.value = answer.items
        heldTotal.value = answer.total
        heldScope.value = scope
        heldFailed.value = false
        options.onLoaded?.()
        return true
      }
    } catch (error) {
      if (id !== requests) return false
      if (scope === heldScope.value) {
        page.value = shownBefore
      } else {
        // Nothing of this scope to show: the rows of another one would say what is not.
        held.value = []
        heldTotal.value = 0
        heldScope.value = scope
        heldFailed.value = true
        page.value = 1
      }
      options.onError(error)
      return false
    } finally {
      if (id === requests) busy.value = false
    }
  }

  return {
    items: computed(() => (current.value ? held.value : [])),
    total: computed(() => (current.value ? heldTotal.value : 0)),
    page: readonly(page),
    loading: computed(() => busy.value || !current.value),
    /** The scope shown could not be loaded: no rows, and the page says so. */
    failed: computed(() => current.value && heldFailed.value),
    load,
    goToPage: (target: number) => load({ target }),
    pageSize: LIST_PAGE_SIZE,
  }
}

export type PagedListStore<T> = ReturnType<typeof usePagedList<T>>
