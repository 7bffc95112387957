import { UploadCancelledError } from './errors'
import type { UploadSession, UploadsService } from './service'

/** Where one file's upload stands. */
export type UploadPhase = 'queued' | 'hashing' | 'uploading' | 'retrying' | 'waitingNetwork' | 'committing' | 'cancelling' | 'cancelled' | 'failed' | 'completed'

export const CANCELLABLE_PHASES: readonly UploadPhase[] = ['queued', 'hashing', 'uploading', 'retrying', 'waitingNetwork']
export const ACTIVE_PHASES: readonly UploadPhase[] = [...CANCELLABLE_PHASES, 'committing']

export interface UploadControl {
  readonly signal: AbortSignal
  readonly id: string
  readonly clientRequestId: string
  readonly phase: UploadPhase
  readonly canCancel: boolean
  readonly cancellationRequested: boolean
  readonly retryAttempt: number
  readonly retryDelayMs: number
  /** The attached session, kept for a later resume and for the remote abort. */
  readonly resume: UploadSession | null
  subscribe(listener: () => void): () => void
  /** Only while cancellable; answers whether the cancel was taken. */
  cancel(): boolean
  transition(phase: UploadPhase): void
  retrying(attempt: number, delayMs: number): void
  waitingForNetwork(): void
  recovered(): void
  /** Only from "failed" without a cancel; answers whether it restarted. */
  restart(): boolean
  attachSession(api: { uploads: Pick<UploadsService, 'abort'> }, session: UploadSession): void
  /** Forgets the attached session (the service ended it): a restart then opens a fresh upload. */
  dropSession(): void
  throwIfCancelled(): void
  /** Asks the service to abort the attached session; nothing when none is attached. */
  abortRemote(): Promise<void>
  finish(phase: UploadPhase): void
}

export interface UploadControlOptions {
  taskId?: string
  clientRequestId?: string
}

let controlCounter = 0

function newTaskId(): string {
  controlCounter += 1
  return `upload-${Date.now().toString(36)}-${controlCounter.toString(36)}`
}

/** One file's control: its cancel signal, its phase and the session kept for resume. */
export function createUploadControl(options: UploadControlOptions = {}): UploadControl {
  const controller = new AbortController()
  const id = options.taskId ?? newTaskId()
  const listeners = new Set<() => void>()
  let clientRequestId = options.clientRequestId ?? crypto.randomUUID()
  let phase: UploadPhase = 'queued'
  let retryAttempt = 0
  let retryDelayMs = 0
  let session: UploadSession | null = null
  let sessionApi: { uploads: Pick<UploadsService, 'abort'> } | null = null

  function notify(): void {
    for (const listener of [...listeners]) listener()
  }

  function throwIfCancelled(): void {
    if (controller.signal.aborted) throw new UploadCancelledError()
  }

  const control: UploadControl = {
    signal: controller.signal,
    id,
    get clientRequestId() {
      return clientRequestId
    },
    get phase() {
      return phase
    },
    get canCancel() {
      return CANCELLABLE_PHASES.includes(phase)
    },
    get cancellationRequested() {
      return controller.signal.aborted
    },
    get retryAttempt() {
      return retryAttempt
    },
    get retryDelayMs() {
      return retryDelayMs
    },
    get resume() {
      return session
    },
    subscribe(listener) {
      listeners.add(listener)
      return () => {
        listeners.delete(listener)
      }
    },
    cancel() {
      if (!CANCELLABLE_PHASES.includes(phase)) return false
      phase = 'cancelling'
      controller.abort(new UploadCancelledError())
      notify()
      return true
    },
    transition(next) {
      throwIfCancelled()
      phase = next
      notify()
    },
    retrying(attempt, delayMs) {
      throwIfCancelled()
      retryAttempt = attempt
      retryDelayMs = delayMs
      if (phase !== 'committing') phase = 'retrying'
      notify()
    },
    waitingForNetwork() {
      throwIfCancelled()
      if (phase !== 'committing') phase = 'waitingNetwork'
      notify()
    },
    recovered() {
      retryAttempt = 0
      retryDelayMs = 0
      // After a cancel the phase stays "cancelling": nothing may make the run look cancellable again.
      if (phase !== 'committing' && !controller.signal.aborted) phase = 'uploading'
      notify()
    },
    restart() {
      if (phase !== 'failed' || controller.signal.aborted) return false
      if (!session) clientRequestId = crypto.randomUUID()
      phase = 'queued'
      retryAttempt = 0
      retryDelayMs = 0
      notify()
      return true
    },
    attachSession(api, next) {
      sessionApi = api
      session = next
      notify()
    },
    dropSession() {
      session = null
      sessionApi = null
      notify()
    },
    throwIfCancelled,
    async abortRemote() {
      if (!session || !sessionApi) return
      await sessionApi.uploads.abort(session.sessionId)
    },
    finish(final) {
      phase = final
      notify()
    },
  }
  return control
}
