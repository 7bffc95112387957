import { watch } from 'vue'
import { isAccountLeft } from '../api/account'
import { invoke } from '../platform'
import type { AccountSession, Session } from '../session'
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

/**
 * Takes up the uploads an earlier run left pending, for the account that started them: at
 * start once the session is restored, and again at every sign-in (once per account session).
 * Records of other accounts stay pending for their owner; a record with no owner noted can
 * never be given to anybody and is settled as failed. Each restored file keeps its task key and
 * request id and starts a fresh run of the engine, owned by the record's account. The pass
 * belongs to the account session it began in: once that session has ended (sign-out, switch),
 * the rest of its records stay untouched for the owner's next sign-in. The account's owed
 * session aborts are sent again first, at every sign-in, in its own name.
 * Resolves when the first pass has been handed to the queue.
 */
export async function restorePendingUploads(session: Session<UploadQueue>, transfer: Transfer): Promise<void> {
  const restoreFor = async (account: AccountSession) => {
    const userId = account.accountId
    if (!userId) return
    // At every sign-in: a lost session leaves its aborts owed to the account's next one.
    void payOwedAborts(account.api, userId)
    let records: PendingUpload[]
    try {
      records = await invoke<PendingUpload[]>('list_pending_upload_tasks')
    } catch (error) {
      reportError(error instanceof Error ? error : new Error(String(error)), { source: 'feature:upload-restore' })
      return
    }
    for (const record of records) {
      // Signed out or switched meanwhile: the rest waits for the owner's next sign-in.
      if (account.ended) return
      if (session.uploads.has(record.taskId)) continue
      const owner = uploadOwner(record.taskId)
      if (owner === null) {
        transfer.settleUpload(record.taskId, 'failed')
        continue
      }
      if (owner !== userId) continue
      if (!(await resubmit(session, transfer, record, account))) return
    }
  }

  watch(
    () => session.accountSession.value,
    (account) => {
      if (account) void restoreFor(account)
    },
  )
  const account = session.accountSession.value
  if (account) await restoreFor(account)
}

/**
 * Hands one record to the queue under its owner's account session. Answers false, leaving the
 * record untouched, when that session has ended once the file's information has arrived.
 */
async function resubmit(session: Session<UploadQueue>, transfer: Transfer, record: PendingUpload, account: AccountSession): Promise<boolean> {
  const owner = account.accountId!
  let source: FileInfo
  try {
    source = await invoke<FileInfo>('file_info', { path: record.localPath })
  } catch {
    if (account.ended) return false
    // The file is gone or unreadable: nothing left to upload.
    transfer.settleUpload(record.taskId, 'cancelled')
    forgetUploadOwner(record.taskId)
    return true
  }
  if (account.ended) return false
  const selection = {
    files: [{ source, path: [source.name], clientRequestId: record.clientRequestId, taskId: record.taskId }],
    directories: [],
  }
  session.uploads.submit(transfer, selection, record.parentId, owner).catch((error: unknown) => {
    // Its account left while it ran: the record stays pending for the next sign-in.
    if (!isAccountLeft(error)) reportError(error, { source: 'feature:upload-restore' })
  })
  return true
}
