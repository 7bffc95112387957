import { UploadCancelledError } from '../upload'

/** The service call that makes one folder; resolves its id. */
export type CreateFolder = (name: string, parentId: string | null) => Promise<{ id: string }>

/** The key of a relative folder path in the folder map: its segments joined with "/". */
export const folderKey = (segments: readonly string[]) => segments.join('/')

/**
 * Creates a selection's folder tree at the service, shallowest first (a stable order, so the
 * scan's order holds within one depth), and answers the id of every relative folder path, the
 * empty path mapped to `parentId`. `allCancelled` is asked before each folder: once every file
 * of the submission was cancelled, no further folder is made.
 */
export async function createUploadFolders(
  createFolder: CreateFolder,
  directories: readonly (readonly string[])[],
  parentId: string | null,
  allCancelled: () => boolean = () => false,
): Promise<Map<string, string | null>> {
  const ids = new Map<string, string | null>([['', parentId]])
  const byDepth = directories.map((segments, order) => ({ segments, order })).sort((a, b) => a.segments.length - b.segments.length || a.order - b.order)
  for (const { segments } of byDepth) {
    if (segments.length === 0) continue
    const key = folderKey(segments)
    if (ids.has(key)) continue
    if (allCancelled()) throw new UploadCancelledError()
    const parentKey = folderKey(segments.slice(0, -1))
    if (!ids.has(parentKey)) throw new Error(`上传目录缺少父级：${parentKey}`)
    const folder = await createFolder(segments[segments.length - 1]!, ids.get(parentKey) ?? null)
    ids.set(key, folder.id)
  }
  return ids
}
