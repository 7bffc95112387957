import { markTransferActivity, recordTransferSpeed } from '../connectivity'
import { createUploadControl, type UploadControl } from './control'
import {
  cleanupPendingError,
  INIT_MISSING_NODE,
  INIT_MISSING_PARAMETERS,
  INIT_PART_COUNT_MISMATCH,
  PRESIGN_MISSING_URL,
  sourceChangedError,
  UploadCancelledError,
  uploadInitInvalid,
} from './errors'
import { createNetworkMonitor, type NetworkMonitor } from './network'
import { withStallTimeout, withUploadRetry, type RetryObserver, type RetryReport, type UploadStage } from './retry'
import { createPartScheduler, type PartScheduler } from './scheduler'
import type { StoredNode, UploadPartRecord, UploadSession, UploadsService } from './service'

export const PRESIGN_BATCH_SIZE = 20
export const PART_STALL_TIMEOUT_MS = 60_000
const DEFAULT_PRESIGN_EXPIRES_S = 3600

/** The local file as the engine sees it; the desktop adapter builds it from a file description. */
export interface UploadableFile {
  name: string
  size: number
  mimeType?: string
  /** 64 lower-case hexadecimal digits. */
  sha256(signal: AbortSignal): Promise<string>
  /** Sends bytes [start, end) to a presigned part URL; resolves the part's ETag. */
  putPart(url: string, start: number, end: number, signal: AbortSignal): Promise<string>
  /**
   * Takes the file as it is now: its digest and size from one look at one file, which every
   * later part must still be read from (used instead of `size` and `sha256` when present).
   */
  snapshot?(signal: AbortSignal): Promise<{ sha256: string; size: number }>
  /** Fails with UPLOAD_SOURCE_CHANGED when the file is no longer the one of the snapshot. */
  verify?(): Promise<void>
}

export interface UploadOptions {
  /** Told of the session the run works in, once it is opened or resumed. */
  onSession?: (session: UploadSession) => void

  onRetry?: (report: RetryReport) => void
  scheduler?: PartScheduler
  network?: NetworkMonitor
  random?: () => number
  stallTimeoutMs?: number
}

/** The page's one part scheduler and network monitor, shared by every upload. */
export const sharedPartScheduler: PartScheduler = createPartScheduler()
export const sharedNetworkMonitor: NetworkMonitor = createNetworkMonitor()

/**
 * Uploads one file into a folder by the service's multipart protocol and resolves the stored
 * node. A given session is resumed; the control carries the cancel and the phases.
 */
export async function uploadFile<N extends StoredNode = StoredNode>(
  api: { uploads: UploadsService<N> },
  file: UploadableFile,
  parentId: string | null,
  onProgress: (percent: number) => void,
  control: UploadControl = createUploadControl(),
  resume: UploadSession | null = null,
  options: UploadOptions = {},
): Promise<N> {
  markTransferActivity(1)
  try {
    return await runUpload(api, file, parentId, onProgress, control, resume, options)
  } catch (error) {
    if (control.cancellationRequested) {
      if (control.resume) {
        try {
          await control.abortRemote()
        } catch {
          control.finish('failed')
          throw cleanupPendingError()
        }
      }
      control.finish('cancelled')
      throw new UploadCancelledError()
    }
    control.finish('failed')
    throw error
  } finally {
    markTransferActivity(-1)
  }
}

async function runUpload<N extends StoredNode>(
  api: { uploads: UploadsService<N> },
  file: UploadableFile,
  parentId: string | null,
  onProgress: (percent: number) => void,
  control: UploadControl,
  resume: UploadSession | null,
  options: UploadOptions,
): Promise<N> {
  const scheduler = options.scheduler ?? sharedPartScheduler
  const network = options.network ?? sharedNetworkMonitor
  const random = options.random ?? Math.random
  const stallTimeoutMs = options.stallTimeoutMs ?? PART_STALL_TIMEOUT_MS
  const uploads = api.uploads

  const observer: RetryObserver = {
    waitingForNetwork: () => control.waitingForNetwork(),
    resumed: () => {
      if (control.phase === 'retrying' || control.phase === 'waitingNetwork') control.transition('uploading')
    },
    retrying: (attempt, delayMs) => control.retrying(attempt, delayMs),
    recovered: () => control.recovered(),
  }
  const retry = <T>(stage: UploadStage, operation: (attempt: number) => Promise<T>, partScheduler?: PartScheduler) =>
    withUploadRetry(operation, {
      stage,
      signal: control.signal,
      observer,
      scheduler: partScheduler,
      network,
      random,
      onRetry: options.onRetry,
    })

  // The file as it is at its turn: the size declared and cut into parts is the size hashed.
  const take = async (): Promise<{ sha256: string; size: number }> =>
    file.snapshot ? file.snapshot(control.signal) : { sha256: await file.sha256(control.signal), size: file.size }

  let session: UploadSession
  let size: number
  if (resume) {
    control.attachSession(api, resume)
    control.transition('hashing')
    if (resume.sha256 !== undefined || file.snapshot) {
      const taken = await take()
      if (resume.sha256 !== undefined && taken.sha256 !== resume.sha256) throw sourceChangedError()
      size = taken.size
    } else {
      size = file.size
    }
    checkSessionLayout(resume, size)
    options.onSession?.(resume)
    control.transition('uploading')
    session = resume
  } else {
    control.transition('hashing')
    const taken = await take()
    const digest = taken.sha256
    size = taken.size
    control.throwIfCancelled()
    const answer = await retry('init', () =>
      uploads.init({
        clientRequestId: control.clientRequestId,
        parentId,
        name: file.name,
        size,
        sha256: digest,
        mimeType: file.mimeType,
      }),
    )
    if (answer.instant === true) {
      if (!answer.node) throw uploadInitInvalid(INIT_MISSING_NODE)
      control.finish('completed')
      onProgress(100)
      return answer.node
    }
    if (!answer.sessionId || !answer.partSize || !answer.totalParts) throw uploadInitInvalid(INIT_MISSING_PARAMETERS)
    session = {
      sessionId: answer.sessionId,
      partSize: answer.partSize,
      totalParts: answer.totalParts,
      presignExpires: answer.presignExpires,
      sha256: digest,
    }
    checkSessionLayout(session, size)
    control.attachSession(api, session)
    options.onSession?.(session)
    control.throwIfCancelled()
  }

  const commit = async (parts: UploadPartRecord[]): Promise<N> => {
    control.transition('committing')
    // Nothing is completed from a file that is no longer the one hashed.
    await file.verify?.()
    const sorted = [...parts].sort((a, b) => a.partNumber - b.partNumber)
    session = { ...session, readyToComplete: true, parts: sorted }
    control.attachSession(api, session)
    const answer = await retry('complete', () => uploads.complete(session.sessionId, sorted))
    control.finish('completed')
    onProgress(100)
    return answer.node
  }

  if (session.readyToComplete && session.parts) return commit(session.parts)
  if (size === 0) return commit([])

  control.transition('uploading')
  const { sessionId, partSize, totalParts } = session
  const listed = await retry('listParts', () => uploads.listParts(sessionId))
  control.throwIfCancelled()

  const etags = doneParts(listed.parts, totalParts)
  const partLength = (n: number) => Math.min(partSize, size - (n - 1) * partSize)
  let bytesDone = 0
  for (const n of etags.keys()) bytesDone += partLength(n)
  const report = () => onProgress(Math.round((Math.min(bytesDone, size) / size) * 100))
  report()

  const missing: number[] = []
  for (let n = 1; n <= totalParts; n++) if (!etags.has(n)) missing.push(n)

  // A presigned URL is reused while younger than this.
  const freshForMs = (Math.max(60, session.presignExpires ?? DEFAULT_PRESIGN_EXPIRES_S) - 30) * 1000
  const urls = new Map<number, { url: string; at: number }>()

  const sendPart = async (n: number): Promise<void> => {
    const start = (n - 1) * partSize
    const end = Math.min(n * partSize, size)
    const etag = await retry(
      'part',
      async (attempt) => {
        let noted = urls.get(n)
        if (attempt > 1 || !noted || Date.now() - noted.at >= freshForMs) {
          const answer = await uploads.presign(sessionId, [n])
          const url = presignedUrls(answer, [n]).get(n)
          if (url) {
            noted = { url, at: Date.now() }
            urls.set(n, noted)
          }
        }
        if (!noted) throw uploadInitInvalid(PRESIGN_MISSING_URL)
        const url = noted.url
        control.throwIfCancelled()
        return scheduler.schedule(
          (admitted) =>
            withStallTimeout(
              async (attemptSignal) => {
                const began = Date.now()
                const tag = await file.putPart(url, start, end, attemptSignal)
                // An attempt abandoned by the stall timer that still finishes is no speed sample.
                if (!attemptSignal.aborted) recordTransferSpeed('upload', end - start, Date.now() - began, url)
                return tag
              },
              admitted,
              stallTimeoutMs,
            ),
          control.signal,
        )
      },
      scheduler,
    )
    control.throwIfCancelled()
    etags.set(n, etag)
    bytesDone += end - start
    report()
  }

  for (let from = 0; from < missing.length; from += PRESIGN_BATCH_SIZE) {
    const batch = missing.slice(from, from + PRESIGN_BATCH_SIZE)
    control.throwIfCancelled()
    const answer = await retry('presign', () => uploads.presign(sessionId, batch))
    const at = Date.now()
    for (const [n, url] of presignedUrls(answer, batch)) urls.set(n, { url, at })
    const outcomes = await Promise.allSettled(batch.map(sendPart))
    const failure = outcomes.find((outcome): outcome is PromiseRejectedResult => outcome.status === 'rejected')
    if (failure) throw failure.reason
  }

  return commit([...etags].map(([partNumber, etag]) => ({ partNumber, etag })))
}

/**
 * The part layout must fit the file: ⌈size / partSize⌉ parts for a non-empty file, at least
 * one for an empty one. A service answer that does not fit would otherwise let a partial
 * upload be completed and reported as stored.
 */
function checkSessionLayout(session: UploadSession, size: number): void {
  const { sessionId, partSize, totalParts } = session
  if (typeof sessionId !== 'string' || sessionId === '' || !isPositiveInteger(partSize) || !isPositiveInteger(totalParts)) {
    throw uploadInitInvalid(INIT_MISSING_PARAMETERS)
  }
  if (size > 0 && totalParts !== Math.ceil(size / partSize)) throw uploadInitInvalid(INIT_PART_COUNT_MISMATCH)
}

function isPositiveInteger(value: unknown): value is number {
  return typeof value === 'number' && Number.isSafeInteger(value) && value > 0
}

/**
 * Parts the service holds with an ETag. Numbers outside 1..totalParts are not parts of this
 * file, and a number listed twice is ambiguous: both are ignored, so such parts are sent again.
 */
function doneParts(listed: Array<{ partNumber?: unknown; etag?: unknown }> | undefined, totalParts: number): Map<number, string> {
  const seen = new Map<number, number>()
  const etags = new Map<number, string>()
  for (const part of listed ?? []) {
    const n = part?.partNumber
    if (typeof n !== 'number' || !Number.isInteger(n) || n < 1 || n > totalParts) continue
    seen.set(n, (seen.get(n) ?? 0) + 1)
    if (typeof part.etag === 'string' && part.etag !== '') etags.set(n, part.etag)
  }
  for (const [n, count] of seen) if (count > 1) etags.delete(n)
  return etags
}

/** The URLs of the asked-for parts in a presign answer. */
function presignedUrls(answer: { parts?: Array<{ partNumber?: unknown; url?: unknown }> } | undefined, asked: number[]): Map<number, string> {
  const wanted = new Set(asked)
  const urls = new Map<number, string>()
  for (const part of answer?.parts ?? []) {
    const n = part?.partNumber
    if (typeof n === 'number' && wanted.has(n) && typeof part.url === 'string' && part.url !== '') urls.set(n, part.url)
  }
  return urls
}
