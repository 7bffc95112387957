import { watch } from 'vue'
import { isAccountLeft } from '../api/account'
import { invoke } from '../platform'
import type { AccountSession, Session } from '../session'
import { reportError } from '../telemetry/reporter'
import type { FileInfo, Transfer, UploadItem } from '../transfer'
import { parseNativeSourceError } from '../upload/errors'
import { abortUploadSession, payOwedAborts, unusableSource } from './failures'
import { forgetUploadOwner, uploadOwner } from './owners'
import type { UploadQueue } from './queue'

/** One upload the program still holds as pending, oldest first. */
export interface PendingUpload {
  taskId: string
  localPath: string
  parentId: string | null
  clientRequestId: string
  /** The session an earlier run opened, with the identity of the file it was opened for. */
  sessionId?: string | null
  sourceIdentity?: string | null
}

type LookedSource = FileInfo & { identity?: string }

/**
 * What the look at a recorded file found: the file, why its path cannot be used (a link on
 * it, no regular file there), or nothing usable (gone, unreadable).
 */
type RecordLook = { source: LookedSource } | { unusable: unknown } | null

/**
 * Takes up the uploads an earlier run left pending, for the account that started them: at
 * start once the session is restored, and again at every sign-in (once per account session).
 * Records of other accounts stay pending for their owner; a record with no owner noted can
 * never be given to anybody and is settled as failed. Each restored file keeps its task key and
 * request id and starts a fresh run of the engine, owned by the record's account. The pass
 * belongs to the account session it began in: once that session has ended (sign-out, switch),
 * the rest of its records stay untouched for the owner's next sign-in. The account's owed
 * session aborts are sent again first, at every sign-in, in its own name. A cancel-all ends a
 * pass under way (`restorePass`). Resolves when the first pass has been handed to the queue.
 */
export async function restorePendingUploads(session: Session<UploadQueue>, transfer: Transfer): Promise<void> {
  const restoreFor = async (account: AccountSession) => {
    const userId = account.accountId
    if (!userId) return
    // At every sign-in: a lost session leaves its aborts owed to the account's next one, and
    // its failed uploads to be shown again.
    void payOwedAborts(account.api, userId)
    session.uploads.returnFailures(account)
    await restorePass(session, transfer, account, userId)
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
 * Records handed to the queue together. Each hand-over changes the task list, and the transfer
 * panel lays out its whole list once per change: one record at a time, 10,000 records made that
 * quadratic. The files' information of a batch is asked all at once.
 */
export const RESTORE_BATCH_SIZE = 250

/**
 * One pass over the pending records for an account session, a batch at a time. A cancel-all
 * while it runs ends it: the account's records not handed to the queue yet are settled
 * cancelled at once, their notes gone, as if they had been queued and cancelled. Once the
 * session has ended, the records not handed over yet stay as they are for the next sign-in.
 * A record still held by a run of an ended session (its account left while a request of it was
 * under way, and came back) is taken up as soon as that run lets it go, if it left it pending.
 */
async function restorePass(session: Session<UploadQueue>, transfer: Transfer, account: AccountSession, userId: string): Promise<void> {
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
    if (account.ended) return
    cancelled = true
    dropTheRest()
  })
  const stopped = () => cancelled || account.ended
  // Records waiting for the run of an ended session that still holds them.
  const heldBack: Array<Promise<void>> = []
  const takeUpWhenLetGo = async (record: PendingUpload, letGo: Promise<boolean>) => {
    const stillMine = () => !account.ended && !session.uploads.has(record.taskId) && uploadOwner(record.taskId) === userId
    if (!(await letGo) || !stillMine()) return
    const look = cancelled ? null : await lookAtRecord(record)
    if (!stillMine()) return
    // A cancel-all before or during the look: this record was past the rest it dropped.
    if (cancelled) dropCancelled(transfer, record)
    else takeUp(session, transfer, account, record, userId, look)
  }
  try {
    try {
      records = await invoke<PendingUpload[]>('list_pending_upload_tasks')
    } catch (error) {
      reportError(error instanceof Error ? error : new Error(String(error)), { source: 'feature:upload-restore' })
      return
    }
    if (cancelled) dropTheRest()
    while (next < records.length && !stopped()) {
      const batch = records.slice(next, next + RESTORE_BATCH_SIZE)
      const mine = batch.filter((record) => {
        const letGo = session.uploads.whenLetGo(record.taskId)
        if (letGo) heldBack.push(takeUpWhenLetGo(record, letGo))
        if (letGo || session.uploads.has(record.taskId)) return false
        const owner = uploadOwner(record.taskId)
        if (owner === null) transfer.settleUpload(record.taskId, 'failed')
        return owner === userId
      })
      const looks = await Promise.all(mine.map(lookAtRecord))
      // Signed out, switched or cancelled meanwhile: the batch is left as it is (or was dropped).
      if (stopped()) return
      mine.forEach((record, at) => takeUp(session, transfer, account, record, userId, looks[at]!))
      next += batch.length
    }
    await Promise.all(heldBack)
  } finally {
    stopListening()
  }
}

/**
 * The one look at a recorded file, for every record a pass takes up (held back by a run of an
 * ended session or not). The recorded path is the one resolved when the file was chosen: no
 * link is followed, at the file or anywhere on its path. A path the program refuses as such
 * (a link on it, no regular file there) is told apart from a file that is gone: records of
 * earlier versions kept paths chosen through linked folders, and those are never dropped unseen.
 */
async function lookAtRecord(record: PendingUpload): Promise<RecordLook> {
  try {
    return { source: await invoke<LookedSource>('file_info', { path: record.localPath, noFollow: true }) }
  } catch (failure) {
    const refusal = parseNativeSourceError(failure)
    return unusableSource(refusal) ? { unusable: refusal } : null
  }
}

/**
 * Hands a looked-at record to the queue; one whose file is gone or unreadable is settled
 * cancelled. A file that is no longer the one its recorded session was opened for (changed, or
 * its path unusable now) has that session aborted (owed to the account when the abort cannot be
 * sent): a changed file's run says it changed, and its retry takes the file as it is; an
 * unusable one is shown failed with the reason, its record kept until the row is dismissed.
 */
function takeUp(session: Session<UploadQueue>, transfer: Transfer, account: AccountSession, record: PendingUpload, owner: string, look: RecordLook): void {
  if (session.uploads.has(record.taskId)) return
  if (!look) {
    dropCancelled(transfer, record)
    return
  }
  const { sessionId, sourceIdentity } = record
  if ('unusable' in look) {
    if (sessionId) void abortUploadSession(account.api, sessionId, owner)
    handOver(session, transfer, record, owner, { source: recordedFile(record), unusable: look.unusable })
    return
  }
  const { identity, ...info } = look.source
  const source: FileInfo = { ...info, realPath: record.localPath }
  if (sessionId && sourceIdentity && identity !== sourceIdentity) {
    void abortUploadSession(account.api, sessionId, owner)
    source.changedSinceRecord = true
  }
  handOver(session, transfer, record, owner, { source })
}

/** A recorded file as its record tells it (its path and name), for a row that fails at once. */
function recordedFile(record: PendingUpload): FileInfo {
  const name = record.localPath.split('/').filter(Boolean).pop() ?? record.localPath
  return { path: record.localPath, name, size: 0, mimeType: null, realPath: record.localPath }
}

/** A record that will not be uploaded again: its note goes first, then the record. */
function dropCancelled(transfer: Transfer, record: PendingUpload): void {
  forgetUploadOwner(record.taskId)
  transfer.settleUpload(record.taskId, 'cancelled')
}

/** Hands one record's file to the queue under its owner, with the record's task key and request id. */
function handOver(session: Session<UploadQueue>, transfer: Transfer, record: PendingUpload, owner: string, file: Pick<UploadItem, 'source' | 'unusable'>): void {
  const selection = {
    files: [{ ...file, path: [file.source.name], clientRequestId: record.clientRequestId, taskId: record.taskId }],
    directories: [],
  }
  session.uploads.submit(transfer, selection, record.parentId, owner).catch((error: unknown) => {
    // Its account left while it ran: the record stays pending for the next sign-in.
    if (!isAccountLeft(error)) reportError(error, { source: 'feature:upload-restore' })
  })
}
