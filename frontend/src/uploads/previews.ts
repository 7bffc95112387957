import type { AccountSessionRef, Api } from '../api'
import type { Transfer, UploadedFile } from '../transfer'
import type { StoredNode } from '../upload'

/**
 * Preview generation for a freshly stored picture or video, from the bytes that were stored: the
 * local file while it is still the one the upload hashed and sent (`storedFrom`: its identity and
 * size), else the stored copy. The generators are loaded on the first stored file; nothing here is
 * awaited by the queue and every failure ends here (the generators write the failure record themselves).
 */
export function previewsAfterUpload(api: Api) {
  return (node: StoredNode, storedFrom: UploadedFile | null, transfer: Transfer, account?: AccountSessionRef | null): void => {
    const mimeType = typeof node.mimeType === 'string' ? node.mimeType : null
    if (!mimeType?.startsWith('image/') && !mimeType?.startsWith('video/')) return
    import('../preview/generation')
      .then(({ generatePreviewAfterUpload }) =>
        generatePreviewAfterUpload(
          {
            api,
            put: (url, contentType, blob) => transfer.putPreviewObject(url, contentType, blob),
            storedCopy: (url, signal) => transfer.remotePreviewSource(url, node.name, signal),
            ...(account ? { accountId: account.accountId, account } : {}),
          },
          { ...node, mimeType },
          storedFrom,
          transfer,
        ),
      )
      .catch(() => {
        // Without its generators the file simply has no preview yet; the files page can make one later.
      })
  }
}
