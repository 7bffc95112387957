import type { FileNode } from '../api'

/** Rows the move dialog asks for per page. */
export const FOLDER_PAGE_ROWS = 200
/** The dialog stops reading once it holds this many folders. */
export const FOLDER_COLLECTION_LIMIT = 1000

export type ListPage = (parentId: string | null, skip: number, take: number) => Promise<{ items: FileNode[] }>

/**
 * The folders of a destination for the move dialog: pages of 200 rows from skip 0, keeping the
 * folders, until a page comes back short or 1000 or more folders are held.
 */
export async function collectFolders(list: ListPage, parentId: string | null): Promise<FileNode[]> {
  const folders: FileNode[] = []
  for (let skip = 0; ; skip += FOLDER_PAGE_ROWS) {
    const { items } = await list(parentId, skip, FOLDER_PAGE_ROWS)
    for (const node of items) if (node.type === 'FOLDER') folders.push(node)
    if (items.length < FOLDER_PAGE_ROWS || folders.length >= FOLDER_COLLECTION_LIMIT) return folders
  }
}
