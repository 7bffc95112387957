import type { Api } from '../api'
import { isPreviewableImage, PREVIEW_SOURCE_MAX_BYTES, regeneratePreview, VIDEO_PREVIEW_MAX_BYTES } from '../preview'
import type { Session } from '../session'
import type { Transfer } from '../transfer'
import { isUploadQueue } from '../uploads'
import type { FilesPreviews, FilesUploads } from './filesView'

/** The session's upload queue bound to the page's adapter; null for a session built without one. */
export function sessionUploads(session: Pick<Session, 'uploads'>, transfer: Transfer): FilesUploads | null {
  const queue = session.uploads
  if (!queue || !isUploadQueue(queue)) return null
  return { submit: (selection, parentId) => queue.submit(transfer, selection, parentId) }
}

/**
 * Preview generation from the stored copy of a file: the generator's type and size limits, and a
 * regeneration that uploads its pictures through the adapter and reads the stored file from a local
 * copy the adapter makes under the file's own name.
 */
export function storedCopyPreviews(api: Api, transfer: Transfer): FilesPreviews {
  return {
    acceptsImage: isPreviewableImage,
    imageMaxBytes: PREVIEW_SOURCE_MAX_BYTES,
    videoMaxBytes: VIDEO_PREVIEW_MAX_BYTES,
    regenerate: (node) =>
      regeneratePreview({ api, put: (url, contentType, blob) => transfer.putPreviewObject(url, contentType, blob) }, node, (url) => transfer.remotePreviewSource(url, node.name)),
  }
}
