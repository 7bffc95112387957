import { readonly, shallowRef, type Ref } from 'vue'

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
 */
export function usePagedList<T>(options: PagedListOptions<T>) {
  const items = shallowRef<T[]>([]) as Ref<T[]>
  const total = shallowRef(0)
  const page = shallowRef(1)
  const loading = shallowRef(true)
  let requests = 0

  async function load(load: LoadOptions = {}): Promise<boolean> {
    const id = ++requests
    const shownBefore = page.value
    let wanted = load.target ?? page.value
    if (load.target !== undefined) page.value = load.target
    if (!load.silent) loading.value = true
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
        items.value = answer.items
        total.value = answer.total
        options.onLoaded?.()
        return true
      }
    } catch (error) {
      if (id !== requests) return false
      page.value = shownBefore
      options.onError(error)
      return false
    } finally {
      if (id === requests) loading.value = false
    }
  }

  return {
    items,
    total,
    page: readonly(page),
    loading: readonly(loading),
    load,
    goToPage: (target: number) => load({ target }),
    pageSize: LIST_PAGE_SIZE,
  }
}

export type PagedListStore<T> = ReturnType<typeof usePagedList<T>>
