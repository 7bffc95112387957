import type { FileNode, ListFilesOptions, NodeList } from '../api'
import { effectiveSortKey, type SearchState, type SortState } from './sort'

/** The one service operation the page's lists read through. */
export interface ListingApi {
  files: {
    list(parentId?: string | null, skip?: number, take?: number, options?: ListFilesOptions): Promise<NodeList>
  }
}

/** One page of a folder: its children, sorted as chosen, folders first. */
export function fetchFolderPage(api: ListingApi, parentId: string | null, sort: SortState, skip: number, take: number): Promise<NodeList> {
  return api.files.list(parentId, skip, take, { sort: sort.key, order: sort.order, foldersFirst: true })
}

/**
 * One page of a search over all of the user's files and folders: no parent, always from skip 0
 * (the cursor says where), the trimmed text only when there is any, the match and the category
 * (also "all"), and the sort key the service can search by.
 */
export function fetchSearchPage(api: ListingApi, search: SearchState, sort: SortState, cursor: string | null, take: number): Promise<NodeList> {
  return api.files.list(null, 0, take, {
    q: search.query.trim() || undefined,
    match: search.match,
    category: search.category,
    cursor,
    sort: effectiveSortKey(sort.key, true),
    order: sort.order,
  })
}

export type { FileNode }
