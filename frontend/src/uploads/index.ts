// The upload queue: the session's store of uploads, the name rules for new nodes, and the
// restore of uploads an earlier run left unfinished (./restore.ts, loaded on demand).
import { useSession } from '../session'
import { isUploadQueue, type UploadQueue } from './queue'

export {
  createUploadQueue,
  createSessionUploadQueue,
  isUploadQueue,
  FILE_UPLOAD_CONCURRENCY,
  SHUTDOWN_WAIT_MS,
  type UploadQueue,
  type UploadQueueApi,
  type UploadQueueOptions,
  type SessionUploadQueueOptions,
  type UploadTaskView,
} from './queue'
export { previewsAfterUpload } from './previews'
export { createUploadFolders, folderKey, type CreateFolder } from './folders'
export { validateNodeName, validateUploadSelection, NODE_NAME_MAX_LENGTH, type NodeNameProblem, type RejectedUploadPath, type UploadSelectionCheck } from './nodeName'
export type { UploadFailure, UploadSummary } from './summary'

/** The session's upload queue; throws when the session was built without one. */
export function useUploadQueue(): UploadQueue {
  const { uploads } = useSession()
  if (!isUploadQueue(uploads)) throw new Error('会话没有上传队列：createSession 需要 createUploads 选项')
  return uploads
}
