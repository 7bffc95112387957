import { watch } from 'vue'
import { invoke } from '../platform'
import type { Session } from '../session'
import { reportError } from '../telemetry/reporter'
import type { FileInfo, Transfer } from '../transfer'
import { payOwedAborts } from './failures'
import { forgetUploadOwner, uploadOwner } from './owners'
import type { UploadQueue } from './queue'

/** One upload the program still holds as pending, oldest first. */
export interface PendingUpload {
  taskId: string
  localPath: string
  parentId: string | null
  clientRequestId: string
}

const currentUserId = (session: Session<UploadQueue>) => session.accountId.value

/**
 * Takes up the uploads an earlier run left pending, for the account that started them: at
 * start once the session is restored, and again whenever another account signs in. Records of
 * other accounts stay pending for their owner; a record with no owner noted can never be given
 * to anybody and is settled as failed. Each restored file keeps its task key and request id and
 * starts a fresh run of the engine, owned by the record's account. The owner is checked again
 * after every wait: once it is no longer signed in, the rest of its records stay untouched for
 * its next sign-in. The account's owed session aborts are sent again first, at every sign-in.
 * Resolves when the first pass has been handed to the queue.
 */
export async function restorePendingUploads(session: Session<UploadQueue>, transfer: Transfer): Promise<void> {
  const restoredFor = new Set<string>()

  const restoreFor = async (userId: string) => {
    // At every sign-in: a lost session leaves its aborts owed to the account's next one.
    void payOwedAborts(session.api, userId)
    if (restoredFor.has(userId)) return
    restoredFor.add(userId)
    let records: PendingUpload[]
    try {
      records = await invoke<PendingUpload[]>('list_pending_upload_tasks')
    } catch (error) {
      reportError(error instanceof Error ? error : new Error(String(error)), { source: 'feature:upload-restore' })
      return
    }
    for (const record of records) {
      if (session.uploads.has(record.taskId)) continue
      const owner = uploadOwner(record.taskId)
      if (owner === null) {
        transfer.settleUpload(record.taskId, 'failed')
        continue
      }
      if (owner !== userId) continue
      if (!(await resubmit(session, transfer, record, owner))) {
        // Signed out or switched meanwhile: the rest waits for the owner's next sign-in.
        restoredFor.delete(userId)
        return
      }
    }
  }

  watch(
    () => currentUserId(session),
    (userId) => {
      if (userId) void restoreFor(userId)
    },
  )
  const userId = currentUserId(session)
  if (userId) await restoreFor(userId)
}

/**
 * Hands one record to the queue under its owner. Answers false, leaving the record untouched,
 * when the owner is no longer signed in once the file's information has arrived.
 */
async function resubmit(session: Session<UploadQueue>, transfer: Transfer, record: PendingUpload, owner: string): Promise<boolean> {
  const ownerSignedIn = () => currentUserId(session) === owner
  if (!ownerSignedIn()) return false
  let source: FileInfo
  try {
    source = await invoke<FileInfo>('file_info', { path: record.localPath })
  } catch {
    if (!ownerSignedIn()) return false
    // The file is gone or unreadable: nothing left to upload.
    transfer.settleUpload(record.taskId, 'cancelled')
    forgetUploadOwner(record.taskId)
    return true
  }
  if (!ownerSignedIn()) return false
  const selection = {
    files: [{ source, path: [source.name], clientRequestId: record.clientRequestId, taskId: record.taskId }],
    directories: [],
  }
  session.uploads.submit(transfer, selection, record.parentId, owner).catch((error: unknown) => {
    reportError(error, { source: 'feature:upload-restore' })
  })
  return true
}
