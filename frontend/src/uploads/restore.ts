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
 * A cancel-all ends a pass under way (`restorePass`). Resolves when the first pass has been
 * handed to the queue.
 */
export async function restorePendingUploads(session: Session<UploadQueue>, transfer: Transfer): Promise<void> {
  const restoredFor = new Set<string>()

  const restoreFor = async (userId: string) => {
    // At every sign-in: a lost session leaves its aborts owed to the account's next one.
    void payOwedAborts(session.api, userId)
    if (restoredFor.has(userId)) return
    restoredFor.add(userId)
    // Signed out or switched meanwhile: the rest waits for the owner's next sign-in.
    if ((await restorePass(session, transfer, userId)) === 'ownerLeft') restoredFor.delete(userId)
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
 * Records handed to the queue together. Each hand-over changes the task list, and the transfer
 * panel lays out its whole list once per change: one record at a time, 10,000 records made that
 * quadratic. The files' information of a batch is asked all at once.
 */
export const RESTORE_BATCH_SIZE = 250

/**
 * One pass over the pending records for the signed-in account, a batch at a time. A cancel-all
 * while it runs ends it: the account's records not handed to the queue yet are settled
 * cancelled at once, their notes gone, as if they had been queued and cancelled.
 */
async function restorePass(session: Session<UploadQueue>, transfer: Transfer, userId: string): Promise<'done' | 'cancelled' | 'ownerLeft'> {
  let records: PendingUpload[] = []
  // Records before this one have been handed over (or settled, or left to their owner).
  let next = 0
  let cancelled = false
  const dropTheRest = () => {
    for (const record of records.slice(next)) {
      if (!session.uploads.has(record.taskId) && uploadOwner(record.taskId) === userId) dropCancelled(transfer, record)
    }
  }
  const stopListening = session.uploads.onCancelAll(() => {
    // Another account's cancel-all leaves this account's records to their owner.
    if (currentUserId(session) !== userId) return
    cancelled = true
    dropTheRest()
  })
  const ended = () => (cancelled ? 'cancelled' : currentUserId(session) !== userId ? 'ownerLeft' : null)
  try {
    try {
      records = await invoke<PendingUpload[]>('list_pending_upload_tasks')
    } catch (error) {
      reportError(error instanceof Error ? error : new Error(String(error)), { source: 'feature:upload-restore' })
      return 'done'
    }
    if (cancelled) dropTheRest()
    while (next < records.length) {
      const end = ended()
      if (end) return end
      const batch = records.slice(next, next + RESTORE_BATCH_SIZE)
      const mine = batch.filter((record) => {
        if (session.uploads.has(record.taskId)) return false
        const owner = uploadOwner(record.taskId)
        if (owner === null) transfer.settleUpload(record.taskId, 'failed')
        return owner === userId
      })
      const sources = await Promise.all(mine.map((record) => invoke<FileInfo>('file_info', { path: record.localPath }).catch(() => null)))
      // Signed out, switched or cancelled meanwhile: the batch is left as it is (or was dropped).
      const endedMeanwhile = ended()
      if (endedMeanwhile) return endedMeanwhile
      mine.forEach((record, at) => handOver(session, transfer, record, userId, sources[at]!))
      next += batch.length
    }
    return 'done'
  } finally {
    stopListening()
  }
}

/** A record that will not be uploaded again: its note goes first, then the record. */
function dropCancelled(transfer: Transfer, record: PendingUpload): void {
  forgetUploadOwner(record.taskId)
  transfer.settleUpload(record.taskId, 'cancelled')
}

/** Hands one record to the queue under its owner; one whose file is gone or unreadable is settled cancelled. */
function handOver(session: Session<UploadQueue>, transfer: Transfer, record: PendingUpload, owner: string, source: FileInfo | null): void {
  if (session.uploads.has(record.taskId)) return
  if (!source) {
    dropCancelled(transfer, record)
    return
  }
  const selection = {
    files: [{ source, path: [source.name], clientRequestId: record.clientRequestId, taskId: record.taskId }],
    directories: [],
  }
  session.uploads.submit(transfer, selection, record.parentId, owner).catch((error: unknown) => {
    reportError(error, { source: 'feature:upload-restore' })
  })
}
