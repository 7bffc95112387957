import { AccountLeftError, type AccountSessionRef, type Api } from '../api'
import { isPreviewableImage, PREVIEW_SOURCE_MAX_BYTES, regeneratePreview, VIDEO_PREVIEW_MAX_BYTES } from '../preview'
import type { Session } from '../session'
import type { Transfer } from '../transfer'
import { isUploadQueue } from '../uploads'
import type { FilesPreviews, FilesUploads } from './filesView'
import type { FilesPreviewAccount } from './previewGeneration'

/** The session's upload queue bound to the page's adapter; null for a session built without one. */
export function sessionUploads(session: Pick<Session, 'uploads'>, transfer: Transfer): FilesUploads | null {
  const queue = session.uploads
  if (!queue || !isUploadQueue(queue)) return null
  return { submit: (selection, parentId) => queue.submit(transfer, selection, parentId) }
}

/**
 * Preview generation from the stored copy of a file: the generator's type and size limits, and a
 * regeneration that uploads its pictures through the adapter and reads the stored file from a local
 * copy the adapter makes under the file's own name. Given the session's account sessions, every
 * generation runs in the name of one of them (the one signed in, unless the page names another)
 * and stops once it has ended.
 */
export function storedCopyPreviews(api: Api, transfer: Transfer, currentAccount?: () => (AccountSessionRef & { readonly api: Api }) | null): FilesPreviews {
  /** The API (and account, for error reports) a generation runs through. */
  const ownerOf = (account: FilesPreviewAccount | null | undefined): { api: Api; accountId?: string | null; account?: AccountSessionRef } => {
    if (!currentAccount) return { api }
    const owner = (account === undefined ? currentAccount() : account) as (AccountSessionRef & { readonly api: Api }) | null
    if (!owner) throw new AccountLeftError()
    return { api: owner.api, accountId: owner.accountId, account: owner }
  }
  return {
    acceptsImage: isPreviewableImage,
    imageMaxBytes: PREVIEW_SOURCE_MAX_BYTES,
    videoMaxBytes: VIDEO_PREVIEW_MAX_BYTES,
    currentAccount,
    regenerate: async (node, account) =>
      regeneratePreview({ ...ownerOf(account), put: (url, contentType, blob) => transfer.putPreviewObject(url, contentType, blob) }, node, (url, signal) =>
        transfer.remotePreviewSource(url, node.name, signal),
      ),
  }
}
