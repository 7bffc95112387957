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
 * starts a fresh run of the engine. The account's owed session aborts are sent again first.
 * Resolves when the first pass has been handed to the queue.
 */
export async function restorePendingUploads(session: Session<UploadQueue>, transfer: Transfer): Promise<void> {
  const restoredFor = new Set<string>()

  const restoreFor = async (userId: string) => {
    if (restoredFor.has(userId)) return
    restoredFor.add(userId)
    void payOwedAborts(session.api, userId)
    let records: PendingUpload[]
    try {
      records = await invoke<PendingUpload[]>('list_pending_upload_tasks')
    } catch (error) {
      reportError(error instanceof Error ? error : new Error(String(error)), { source: 'feature:upload-restore' })
      return
    }
    for (const record of records) {
      // Signed out or switched meanwhile: the rest waits for its owner.
      if (currentUserId(session) !== userId) return
      if (session.uploads.has(record.taskId)) continue
      const owner = uploadOwner(record.taskId)
      if (owner === null) {
        transfer.settleUpload(record.taskId, 'failed')
        continue
      }
      if (owner !== userId) continue
      await resubmit(session, transfer, record)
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

async function resubmit(session: Session<UploadQueue>, transfer: Transfer, record: PendingUpload): Promise<void> {
  let source: FileInfo
  try {
    source = await invoke<FileInfo>('file_info', { path: record.localPath })
  } catch {
    // The file is gone or unreadable: nothing left to upload.
    transfer.settleUpload(record.taskId, 'cancelled')
    forgetUploadOwner(record.taskId)
    return
  }
  const selection = {
    files: [{ source, path: [source.name], clientRequestId: record.clientRequestId, taskId: record.taskId }],
    directories: [],
  }
  session.uploads.submit(transfer, selection, record.parentId).catch((error: unknown) => {
    reportError(error, { source: 'feature:upload-restore' })
  })
}
