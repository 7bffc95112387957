import { reactive } from 'vue'
import type { Api } from '../api'
import { AccountLeftError, isAccountLeft } from '../api/account'
import { ApiError } from '../api/errors'
import type { AccountSession, SessionUploads, UploadsContext } from '../session'
import { reportError, type ReportOptions } from '../telemetry/reporter'
import type { Transfer, TransferUploadOptions, UploadedFile, UploadItem, UploadSelection } from '../transfer'
import { createUploadControl, UploadCancelledError, type RetryReport, type StoredNode, type UploadControl, type UploadPhase, type UploadSession } from '../upload'
import { createUploadFolders, folderKey, type CreateFolder } from './folders'
import { abandonsUploadSession, abortUploadSession, abortUploadSessions, endsUploadSession, retryCannotFix } from './failures'
import { forgetUploadOwner, oweAbort, recordUploadOwner } from './owners'
import type { UploadSummary } from './summary'
import { createTaskList } from './taskList'

/** Files inside the upload engine at once, across all submissions and retries. */
export const FILE_UPLOAD_CONCURRENCY = 3
/** The longest `shutdown` waits for running uploads to settle. */
export const SHUTDOWN_WAIT_MS = 10_000

/** One file of the queue as the transfer panel shows it. */
export interface UploadTaskView {
  /** The control's id, also the native record's key. */
  id: string
  /** The relative path joined with "/". */
  name: string
  percent: number
  phase: UploadPhase
  canCancel: boolean
  canRetry: boolean
  retryAttempt: number
  retryDelayMs: number
  /** The last failure; set only after one. */
  error?: unknown
}

/** The service operations the queue needs. */
export interface UploadQueueApi {
  files: { createFolder(name: string, parentId?: string | null): Promise<{ id: string }> }
  uploads: { abort(sessionId: string): Promise<unknown> }
}

/** The account session a submission belongs to, with the API that sends for it alone. */
export type UploadAccount = Pick<AccountSession, 'accountId' | 'ended'> & { readonly api: UploadQueueApi & NonNullable<TransferUploadOptions['api']> }

export interface UploadQueueOptions {
  /** The signed-in account, noted as the owner of every recorded upload. */
  currentUserId?: () => string | null
  /**
   * The account session that takes new work (a queue built by the session). Each submission
   * then belongs to it: all its requests go through that session's API, a submission while
   * nobody is signed in (or for an owner not signed in) is refused with `AccountLeftError`,
   * and once the session has ended its files stop with their records left pending.
   */
  currentAccount?: () => UploadAccount | null
  /**
   * Starts preview generation for a freshly stored file, given the local file as the upload took
   * it (null when the adapter did not tell it); must not throw.
   */
  generatePreview?: (node: StoredNode, storedFrom: UploadedFile | null, transfer: Transfer, account: UploadAccount | null) => void
}

export interface UploadQueue extends SessionUploads {
  /** In submission order; changed only by the queue. */
  readonly tasks: ReadonlyArray<Readonly<UploadTaskView>>
  readonly activeCount: number
  /** Tasks that can be cancelled now; kept as they change. */
  readonly cancellableCount: number
  /** Failed tasks that can be retried; kept as they change. */
  readonly retryableCount: number
  /**
   * Uploads a selection into a folder (null: the root); rejects when its folders cannot be made.
   * The files belong to the signed-in account unless `owner` names the account (a restored upload).
   */
  submit(transfer: Transfer, selection: UploadSelection, parentId: string | null, owner?: string): Promise<UploadSummary>
  /** Whether a task of this id is in the queue (without walking the tasks). */
  has(id: string): boolean
  /**
   * While a run of an account session that has ended still holds the task (a request of it was
   * under way when its account left): resolves once that run lets the task go, true when it left
   * the task's record pending for its owner. Null when no such run holds the task.
   */
  whenLetGo(id: string): Promise<boolean> | null
  /** Runs a failed task again; the summary is empty when it did not restart. */
  retry(id: string): Promise<UploadSummary>
  retryFailures(): Promise<UploadSummary>
  /** Drops a failed task, after aborting the session it kept at the service. */
  dismiss(id: string): Promise<void>
  cancel(id: string): void
  /** Cancels every task, and ends every restore pass under way (see `onCancelAll`). */
  cancelAll(): void
  /** Told at every `cancelAll` (not at `shutdown`); answers the unsubscribe. */
  onCancelAll(listener: () => void): () => void
  /**
   * The account's uploads end (sign-out, loss of the session): stops everything, waits for the
   * runs to settle (at most `SHUTDOWN_WAIT_MS`), then every task of that time leaves the queue.
   * At a sign-out, failed ones leave with their kept sessions aborted; at the loss of the
   * session, they are kept as they are for the account's return (`returnFailures`). Tasks an
   * earlier shutdown is already taking out are left to it. Nothing stopped here counts as
   * cancelled by the user: only `cancel` and `cancelAll` do.
   */
  shutdown(why?: 'signOut' | 'sessionLost'): Promise<void>
  /**
   * At a sign-in: the failed tasks its account's lost session kept are listed again, as they
   * were, now belonging to this account session.
   */
  returnFailures(account: UploadAccount): void
}

interface Entry {
  view: UploadTaskView
  control: UploadControl
  unsubscribe: () => void
  item: UploadItem
  transfer: Transfer
  parentId: string | null
  /** The session kept after a failure, for a resumed retry. */
  resume: UploadSession | null
  /** A run of this entry has not settled yet. */
  running: boolean
  /** The account that submitted it (null when nobody was known). */
  owner: string | null
  /** Being dismissed or leaving with its account: no retry any more. */
  leaving: boolean
  /** The account session it belongs to (null for a queue not built by a session). */
  account: UploadAccount | null
  /** The user pressed Cancel on it (or cancelled all); a shutdown's stop is not this. */
  cancelledByUser: boolean
  /** Stopped because its account left: its record stays pending for the owner's next sign-in. */
  leftBehind: boolean
  /** Resolves when the entry's latest run has ended: true when it left the record pending. */
  letGo: Promise<boolean>
}

const emptySummary = (): UploadSummary => ({ succeeded: 0, cancelled: 0, failures: [] })

function mergeSummaries(summaries: UploadSummary[]): UploadSummary {
  const merged = emptySummary()
  for (const summary of summaries) {
    merged.succeeded += summary.succeeded
    merged.cancelled += summary.cancelled
    merged.failures.push(...summary.failures)
  }
  return merged
}

/** First come, first served places; a cancelled waiter leaves the line at once. */
function createSlots(limit: number) {
  let running = 0
  const line: Array<() => void> = []
  const release = () => {
    running -= 1
    line.shift()?.()
  }
  return {
    acquire(signal: AbortSignal): Promise<() => void> {
      if (signal.aborted) return Promise.reject(signal.reason)
      if (running < limit) {
        running += 1
        return Promise.resolve(once(release))
      }
      return new Promise((resolve, reject) => {
        const admit = () => {
          signal.removeEventListener('abort', leave)
          running += 1
          resolve(once(release))
        }
        const leave = () => {
          const at = line.indexOf(admit)
          if (at >= 0) line.splice(at, 1)
          reject(signal.reason)
        }
        line.push(admit)
        signal.addEventListener('abort', leave, { once: true })
      })
    },
  }
}

function once(action: () => void): () => void {
  let done = false
  return () => {
    if (done) return
    done = true
    action()
  }
}

const REPORTED_PART_CODES = new Set(['UPLOAD_NETWORK', 'UPLOAD_TIMEOUT', 'UPLOAD_STALL', 'UPLOAD_PART_FAILED'])

/** A failed file goes to the error reporter unless it was cancelled or the service refused it. */
export function reportUploadFailure(error: unknown, about: Pick<ReportOptions, 'userId'> = {}): void {
  if (error instanceof UploadCancelledError) return
  if (error instanceof ApiError) {
    const context = { source: 'feature:upload', status: error.status, code: error.code, ...about }
    if (error.code && REPORTED_PART_CODES.has(error.code)) reportError(error, { ...context, path: 'r2://multipart/part', method: 'PUT' })
    else if (error.code === 'UPLOAD_INIT_INVALID') reportError(error, { ...context, path: '/uploads/init', method: 'POST' })
    return
  }
  const wrapped = error instanceof Error ? error : new Error(String(error))
  const { status, code } = error as { status?: unknown; code?: unknown }
  reportError(wrapped, {
    source: 'feature:upload',
    status: typeof status === 'number' ? status : 0,
    code: typeof code === 'string' ? code : undefined,
    ...about,
  })
}

/** Retries worth a report: not plain connectivity and not a service outage outside object storage. */
export function reportUploadRetry(report: RetryReport, about: Pick<ReportOptions, 'userId'> = {}): void {
  if (report.code === 'NETWORK' || report.code === 'AUTH_TEMP_UNAVAILABLE') return
  if (report.status >= 500 && report.code !== 'UPLOAD_PART_FAILED') return
  reportError(new Error(`Upload retry ${report.stage} ${report.category}`), {
    source: 'feature:upload-retry',
    status: report.status,
    code: report.code,
    path: `upload/${report.stage};attempt=${report.attempt};delayMs=${report.delayMs};durationMs=${report.durationMs}`,
    method: report.stage === 'part' ? 'PUT' : 'POST',
    ...about,
  })
}

/**
 * The session's upload queue: makes a selection's folder tree, runs its files through the
 * upload engine at most three at a time, records every run natively so that it can be taken
 * up after a restart, and keeps failed files for retry or dismissal.
 */
export function createUploadQueue(api: UploadQueueApi, options: UploadQueueOptions = {}): UploadQueue {
  const tasks = createTaskList<UploadTaskView>()
  const entries = new Map<string, Entry>()
  const slots = createSlots(FILE_UPLOAD_CONCURRENCY)
  // Work under way, with the account session it belongs to (null: a queue not built by a session).
  const inFlight = new Map<Promise<unknown>, UploadAccount | null>()
  // Account sessions whose work a shutdown has already waited for: a later shutdown (of the next
  // account) does not wait for their runs again.
  const shutDown = new WeakSet<UploadAccount>()
  // The entry whose run holds each task now. A task key is taken up again by a later run (a
  // restore after a sign-in) only once the earlier run has let it go; until then the earlier run
  // is its only holder, and a run that no longer holds its task changes nothing of it.
  const holders = new Map<string, Entry>()
  const apiOf = (account: UploadAccount | null): UploadQueueApi => account?.api ?? api
  // Reports of an account's work name that account, whoever is signed in when they are made.
  const reportAbout = (entry: Entry): Pick<ReportOptions, 'userId'> => (entry.account ? { userId: entry.owner } : {})
  const cancelAllListeners = new Set<() => void>()
  // Failed tasks of accounts whose session was lost, by owner, out of the list until they return.
  const keptForReturn = new Map<string, Entry[]>()

  function track<T>(work: Promise<T>, account: UploadAccount | null): Promise<T> {
    inFlight.set(work, account)
    const forget = () => inFlight.delete(work)
    work.then(forget, forget)
    return work
  }

  function addEntry(transfer: Transfer, item: UploadItem, parentId: string | null, submittedFor: string | undefined, account: UploadAccount | null): Entry {
    const control = createUploadControl({ taskId: item.taskId, clientRequestId: item.clientRequestId })
    const view = reactive<UploadTaskView>({
      id: control.id,
      name: item.path.join('/'),
      percent: 0,
      phase: control.phase,
      canCancel: control.canCancel,
      canRetry: false,
      retryAttempt: 0,
      retryDelayMs: 0,
    })
    const unsubscribe = control.subscribe(() => {
      view.phase = control.phase
      view.canCancel = control.canCancel
      view.retryAttempt = control.retryAttempt
      view.retryDelayMs = control.retryDelayMs
      tasks.changed(view)
    })
    const owner = submittedFor ?? account?.accountId ?? options.currentUserId?.() ?? null
    const entry: Entry = {
      view,
      control,
      unsubscribe,
      item,
      transfer,
      parentId,
      resume: null,
      running: false,
      owner,
      leaving: false,
      account,
      cancelledByUser: false,
      leftBehind: false,
      letGo: Promise.resolve(false),
    }
    entries.set(control.id, entry)
    tasks.add(view)
    return entry
  }

  /** Whether the entry is the queue's own for its task (a later run's entry is never touched). */
  const listed = (entry: Entry) => entries.get(entry.view.id) === entry

  function removeEntry(entry: Entry): void {
    removeEntries([entry])
  }

  /** Takes several entries out of the list in one pass. */
  function removeEntries(leaving: Entry[]): void {
    for (const entry of leaving) {
      entry.unsubscribe()
      if (listed(entry)) entries.delete(entry.view.id)
    }
    tasks.removeAll(leaving.map((entry) => entry.view))
  }

  /** Whether the entry's run is the one that holds its task's record and note. */
  const holds = (entry: Entry) => (holders.get(entry.view.id) ?? entry) === entry

  function setCanRetry(entry: Entry, canRetry: boolean): void {
    entry.view.canRetry = canRetry
    tasks.changed(entry.view)
  }

  const failed = (entry: Entry) => entry.control.phase === 'failed' && !entry.running

  /**
   * Once the user cancelled an upload, it must never come back at a start: its owner's note goes
   * now, not when the run has settled, which may be after the program ended. A record still
   * pending then, without its note, is never given to anybody.
   */
  function cancelEntry(entry: Entry): void {
    if (!entry.control.cancel()) return
    entry.cancelledByUser = true
    if (holds(entry)) forgetUploadOwner(entry.view.id)
  }

  function settle(entry: Entry, outcome: 'done' | 'cancelled' | 'failed' | 'dismissed'): void {
    if (!holds(entry)) return
    entry.transfer.settleUpload(entry.view.id, outcome)
    // A failed record stays in the program's table (unlisted), and with it its owner.
    if (outcome !== 'failed') forgetUploadOwner(entry.view.id)
  }

  /**
   * A run that ended because its account left. A file the user had cancelled is settled so, and
   * the session it may have opened is owed to its account (the abort could not be sent). Any
   * other stays pending with its owner, untouched, for the account's next sign-in: its restore
   * sends the same request id again, which continues a session the service still holds.
   */
  function leaveWithAccount(entry: Entry, error: unknown, summary: UploadSummary): void {
    const { control } = entry
    control.finish('cancelled')
    if (entry.cancelledByUser) {
      // Not an `UploadCancelledError`: the session's abort was refused before it was sent.
      const kept = control.resume
      if (!(error instanceof UploadCancelledError) && kept && entry.owner) oweAbort(kept.sessionId, entry.owner)
      summary.cancelled += 1
      settle(entry, 'cancelled')
      return
    }
    entry.leftBehind = true
  }

  /** One run of one file; counts its outcome into `summary`. */
  async function runEntry(entry: Entry, summary: UploadSummary): Promise<void> {
    const { control, view, item, transfer } = entry
    entry.running = true
    holders.set(control.id, entry)
    let letGo = (_leftBehind: boolean) => {}
    entry.letGo = new Promise((resolve) => (letGo = resolve))
    try {
      // Cancelled before its run began: nothing is noted or recorded again (the settle below
      // deletes a restored file's record).
      if (control.cancellationRequested) throw control.signal.reason
      // A restored record whose file cannot be used: shown failed with the reason, nothing read.
      if (item.unusable !== undefined) throw item.unusable
      recordUploadOwner(control.id, entry.owner)
      const recorded = transfer.trackUpload({ id: control.id, parentId: entry.parentId, clientRequestId: control.clientRequestId, source: item.source })
      const release = await slots.acquire(control.signal)
      let node: StoredNode
      let storedFrom: UploadedFile | null = null
      try {
        // The record is sent with a bounded number of others in flight: the file is not hashed
        // before the program holds it.
        await recorded
        const about = reportAbout(entry)
        const uploadOptions: TransferUploadOptions = { onRetry: (report) => reportUploadRetry(report, about), onStoredFrom: (file) => (storedFrom = file) }
        if (entry.account) uploadOptions.api = entry.account.api
        node = await transfer.upload(item.source, entry.parentId, ({ percent }) => (view.percent = percent), control, entry.resume, uploadOptions)
      } finally {
        release()
      }
      view.percent = 100
      view.error = undefined
      setCanRetry(entry, false)
      summary.succeeded += 1
      settle(entry, 'done')
      try {
        options.generatePreview?.(node, storedFrom, transfer, entry.account)
      } catch {
        // Previews are a bonus: the upload itself succeeded.
      }
    } catch (error) {
      if (entry.account?.ended) {
        leaveWithAccount(entry, error, summary)
        return
      }
      if (control.phase === 'cancelling') control.finish('cancelled')
      if (control.phase === 'cancelled') {
        summary.cancelled += 1
        settle(entry, 'cancelled')
        return
      }
      // A failure outside the engine (the adapter could not start it) leaves the phase where it was.
      if (control.phase !== 'failed') control.finish('failed')
      settle(entry, 'failed')
      // A session the service has ended cannot be resumed: a retry opens a fresh upload. One
      // opened for a file that changed since is aborted first.
      const kept = control.resume
      if (abandonsUploadSession(error) && kept) await abortUploadSession(apiOf(entry.account), kept.sessionId, entry.owner)
      if (endsUploadSession(error) || abandonsUploadSession(error)) control.dropSession()
      entry.resume = control.resume
      view.error = error
      setCanRetry(entry, !control.cancellationRequested && !(error instanceof UploadCancelledError) && !retryCannotFix(error) && !entry.leaving)
      reportUploadFailure(error, reportAbout(entry))
      summary.failures.push({ path: view.name, error })
    } finally {
      entry.running = false
      if (holders.get(control.id) === entry) holders.delete(control.id)
      // Left for its owner: out of the list at once, before the next run may take the task up.
      if (entry.leftBehind) removeEntry(entry)
      letGo(entry.leftBehind)
    }
  }

  /**
   * The account session a new submission belongs to. A queue built by the session takes new
   * work only for the account signed in now, and only for the owner it names; else the work is
   * refused and whatever records it came from stay as they are.
   */
  function takeAccount(owner: string | undefined, chosenBy: UploadSelection['chosenBy']): UploadAccount | null {
    if (!options.currentAccount) return null
    const account = options.currentAccount()
    if (!account || account.ended || (owner !== undefined && account.accountId !== owner)) throw new AccountLeftError()
    // Chosen in a session that has ended since: those files are not the new session's.
    if (chosenBy && chosenBy !== account) throw new AccountLeftError()
    return account
  }

  async function runSubmission(
    account: UploadAccount | null,
    transfer: Transfer,
    selection: UploadSelection,
    parentId: string | null,
    owner: string | undefined,
  ): Promise<UploadSummary> {
    const submitted = selection.files.map((item) => addEntry(transfer, item, parentId, owner, account))
    const allCancelled = () => submitted.length > 0 && submitted.every((entry) => entry.control.cancellationRequested)
    const createFolder: CreateFolder = (name, parent) => apiOf(account).files.createFolder(name, parent)

    let folders: Map<string, string | null>
    try {
      folders = await createUploadFolders(createFolder, selection.directories, parentId, allCancelled)
    } catch (error) {
      for (const entry of submitted) entry.control.finish(entry.control.cancellationRequested ? 'cancelled' : 'failed')
      removeEntries(submitted)
      // The account left while its folders were being made: nothing of it was recorded yet.
      if (account?.ended) throw isAccountLeft(error) ? error : new AccountLeftError()
      if (error instanceof UploadCancelledError) return { ...emptySummary(), cancelled: submitted.length }
      throw error
    }

    const summary = emptySummary()
    for (const entry of submitted) {
      const folder = folders.get(folderKey(entry.item.path.slice(0, -1)))
      entry.parentId = folder === undefined ? parentId : folder
    }
    await Promise.all(submitted.map((entry) => runEntry(entry, summary)))
    // A failed file stays for retry or dismissal; one already being retried is the retry's to remove.
    removeEntries(submitted.filter((entry) => !entry.running && entry.control.phase !== 'failed'))
    // Whoever is signed in now is told nothing of the left account's files.
    if (submitted.some((entry) => entry.leftBehind)) throw new AccountLeftError()
    return summary
  }

  async function runRetry(entry: Entry): Promise<UploadSummary> {
    const summary = emptySummary()
    if (!entry.view.canRetry || entry.running || entry.leaving || entry.account?.ended || !entry.control.restart()) return summary
    if (!entry.resume) entry.view.percent = 0
    entry.view.error = undefined
    setCanRetry(entry, false)
    await runEntry(entry, summary)
    if (!failed(entry)) removeEntry(entry)
    if (entry.leftBehind) throw new AccountLeftError()
    return summary
  }

  /**
   * Failed tasks leave: the sessions they kept are aborted first (owed with one write of the
   * owed list for all of them), then their records are settled.
   */
  async function dropFailed(leaving: Entry[]): Promise<void> {
    const byAccount = new Map<UploadAccount | null, Entry[]>()
    for (const entry of leaving) {
      entry.leaving = true
      setCanRetry(entry, false)
      byAccount.set(entry.account, [...(byAccount.get(entry.account) ?? []), entry])
    }
    await Promise.all(
      [...byAccount].map(([account, ones]) => {
        const kept = ones.flatMap((entry) => (entry.control.resume ? [{ sessionId: entry.control.resume.sessionId, owner: entry.owner }] : []))
        return kept.length > 0 ? abortUploadSessions(apiOf(account), kept) : undefined
      }),
    )
    for (const entry of leaving) {
      entry.control.dropSession()
      entry.resume = null
      settle(entry, 'dismissed')
    }
    removeEntries(leaving)
  }

  const queue: UploadQueue = {
    get tasks() {
      return tasks.items
    },
    get activeCount() {
      return tasks.activeCount
    },
    get cancellableCount() {
      return tasks.cancellableCount
    },
    get retryableCount() {
      return tasks.retryableCount
    },
    submit(transfer, selection, parentId, owner) {
      let account: UploadAccount | null
      try {
        account = takeAccount(owner, selection.chosenBy)
      } catch (error) {
        return Promise.reject(error)
      }
      return track(runSubmission(account, transfer, selection, parentId, owner), account)
    },
    has(id) {
      return entries.has(id)
    },
    whenLetGo(id) {
      const holder = holders.get(id)
      return holder?.account?.ended ? holder.letGo : null
    },
    retry(id) {
      const entry = entries.get(id)
      return entry ? track(runRetry(entry), entry.account) : Promise.resolve(emptySummary())
    },
    async retryFailures() {
      const retryable = [...entries.values()].filter((entry) => entry.view.canRetry && failed(entry))
      return mergeSummaries(await Promise.all(retryable.map((entry) => track(runRetry(entry), entry.account))))
    },
    async dismiss(id) {
      const entry = entries.get(id)
      if (!entry || !failed(entry) || entry.leaving) return
      await dropFailed([entry])
    },
    cancel(id) {
      const entry = entries.get(id)
      if (entry) cancelEntry(entry)
    },
    cancelAll() {
      for (const entry of entries.values()) cancelEntry(entry)
      for (const listener of [...cancelAllListeners]) listener()
    },
    onCancelAll(listener) {
      cancelAllListeners.add(listener)
      return () => void cancelAllListeners.delete(listener)
    },
    async shutdown(why = 'signOut') {
      // An earlier shutdown (a second sign-out, a sign-out after the loss) keeps its own tasks.
      let leaving = [...entries.values()].filter((entry) => !entry.leaving)
      if (why === 'sessionLost') {
        // Failed ones stay with their account as they are: records, notes and sessions kept.
        const kept = new Set(leaving.filter((entry) => failed(entry) && entry.owner))
        for (const entry of kept) {
          const ofOwner = keptForReturn.get(entry.owner!) ?? []
          ofOwner.push(entry)
          keptForReturn.set(entry.owner!, ofOwner)
          entries.delete(entry.view.id)
        }
        tasks.removeAll([...kept].map((entry) => entry.view))
        leaving = leaving.filter((entry) => !kept.has(entry))
      }
      for (const entry of leaving) {
        entry.leaving = true
        setCanRetry(entry, false)
        // Stopped, not cancelled by the user: the owner's note stays with a record left pending.
        entry.control.cancel()
      }
      // Only the leaving account's work is waited for: the runs of an account whose own
      // shutdown is over (a request of it still under way) are not the next account's wait.
      const waitFor = [...inFlight].filter(([, account]) => !account || !shutDown.has(account)).map(([work]) => work)
      for (const account of inFlight.values()) if (account) shutDown.add(account)
      for (const entry of leaving) if (entry.account) shutDown.add(entry.account)
      let timer: ReturnType<typeof setTimeout> | undefined
      const deadline = new Promise<void>((resolve) => (timer = setTimeout(resolve, SHUTDOWN_WAIT_MS)))
      try {
        await Promise.race([Promise.allSettled(waitFor), deadline])
        // Nothing of the old account stays in the queue or the panel. The aborts are owed before
        // they are sent, so the deadline may cut them short without losing them.
        const failedOnes = leaving.filter((entry) => listed(entry) && failed(entry))
        removeEntries(leaving.filter((entry) => listed(entry) && !failed(entry)))
        await Promise.race([dropFailed(failedOnes), deadline])
        removeEntries(failedOnes.filter(listed))
      } finally {
        clearTimeout(timer)
      }
    },
    returnFailures(account) {
      const owner = account.accountId
      const kept = (owner && keptForReturn.get(owner)) || []
      if (owner) keptForReturn.delete(owner)
      for (const entry of kept) {
        entry.account = account
        entries.set(entry.view.id, entry)
        tasks.add(entry.view)
      }
    },
  }
  return queue
}

export interface SessionUploadQueueOptions {
  /** Makes the preview generator of stored files over the session's API. */
  previews?: (api: Api) => UploadQueueOptions['generatePreview']
}

/** The queue as the session builds it: every submission bound to the account session signed in. */
export function createSessionUploadQueue(options: SessionUploadQueueOptions = {}) {
  return (api: Api, context: UploadsContext): UploadQueue => {
    const previews = options.previews
    return createUploadQueue(api, {
      // A fresh file's previews are made for the account that stored it, through its own session.
      generatePreview: previews && ((node, source, transfer, account) => account && previews(account.api as Api)?.(node, source, transfer, account)),
      currentUserId: context.currentUserId,
      currentAccount: context.currentAccount,
    })
  }
}

/** Tells a session's upload member apart from the idle stand-in a session gets without a queue. */
export function isUploadQueue(uploads: SessionUploads): uploads is UploadQueue {
  return 'tasks' in uploads && 'submit' in uploads
}
