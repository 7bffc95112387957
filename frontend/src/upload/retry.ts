import { classifyUploadError, UploadStallError, type UploadErrorClass } from './errors'
import type { NetworkMonitor } from './network'
import type { PartScheduler } from './scheduler'

export type UploadStage = 'init' | 'presign' | 'listParts' | 'complete' | 'part'

export const MAX_UPLOAD_ATTEMPTS = 4
export const BACKOFF_BASE_MS = 1000
export const BACKOFF_CAP_MS = 30_000

/** What the run shows while the loop waits, retries and recovers (the upload control). */
export interface RetryObserver {
  waitingForNetwork(): void
  /** An attempt is about to run. */
  resumed(): void
  retrying(attempt: number, delayMs: number): void
  recovered(): void
}

export interface RetryReport extends UploadErrorClass {
  stage: UploadStage
  /** The attempt that failed, from 1. */
  attempt: number
  delayMs: number
  /** How long the failed attempt ran. */
  durationMs: number
}

export interface RetryOptions {
  stage: UploadStage
  signal: AbortSignal
  observer?: RetryObserver
  /** Given for part attempts only: told of every success and every failure that will be retried. */
  scheduler?: PartScheduler
  network?: NetworkMonitor
  /** A number in [0, 1). */
  random?: () => number
  onRetry?: (report: RetryReport) => void
}

/** Full jitter: floor(r × min(cap, 2^(attempt-1) × base)). */
export function backoffDelay(failedAttempt: number, random: () => number): number {
  return Math.floor(random() * Math.min(BACKOFF_CAP_MS, 2 ** (failedAttempt - 1) * BACKOFF_BASE_MS))
}

/** Waits `ms`; a fired signal ends the wait with its reason. */
export function abortableDelay(ms: number, signal: AbortSignal): Promise<void> {
  if (signal.aborted) return Promise.reject(signal.reason)
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      clearTimeout(timer)
      reject(signal.reason)
    }
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', onAbort)
      resolve()
    }, ms)
    signal.addEventListener('abort', onAbort, { once: true })
  })
}

/** Runs one upload step with up to four attempts, jittered back-off and a wait for the network. */
export async function withUploadRetry<T>(operation: (attempt: number) => Promise<T>, options: RetryOptions): Promise<T> {
  const { stage, signal, observer, scheduler, network, random = Math.random, onRetry } = options
  let failedBefore = false
  for (let attempt = 1; ; attempt++) {
    if (signal.aborted) throw signal.reason
    if (network?.isOffline()) {
      observer?.waitingForNetwork()
      await network.waitForOnline(signal)
    }
    observer?.resumed()
    const started = Date.now()
    try {
      const result = await operation(attempt)
      scheduler?.succeeded()
      if (failedBefore) observer?.recovered()
      return result
    } catch (error) {
      const durationMs = Date.now() - started
      const verdict = classifyUploadError(error)
      if (!verdict.retryable || attempt >= MAX_UPLOAD_ATTEMPTS) throw error
      failedBefore = true
      scheduler?.failed()
      const delayMs = backoffDelay(attempt, random)
      try {
        onRetry?.({ ...verdict, stage, attempt, delayMs, durationMs })
      } catch {
        // Reporting a retry must never change the upload.
      }
      observer?.retrying(attempt, delayMs)
      await abortableDelay(delayMs, signal)
    }
  }
}

/**
 * Runs one part attempt with a hard time limit, counted from now. When the limit passes, the
 * attempt's own signal is aborted with an `UploadStallError` and the attempt fails with it at
 * once, without waiting for the operation (which is being cancelled through that signal).
 */
export function withStallTimeout<T>(operation: (signal: AbortSignal) => Promise<T>, outer: AbortSignal, timeoutMs: number): Promise<T> {
  const own = new AbortController()
  const forward = () => own.abort(outer.reason)
  if (outer.aborted) forward()
  else outer.addEventListener('abort', forward, { once: true })
  return new Promise<T>((resolve, reject) => {
    let finished = false
    const finish = () => {
      finished = true
      clearTimeout(timer)
      outer.removeEventListener('abort', forward)
    }
    const timer = setTimeout(() => {
      if (finished) return
      finish()
      const stall = new UploadStallError(timeoutMs)
      own.abort(stall)
      reject(stall)
    }, timeoutMs)
    let running: Promise<T>
    try {
      running = operation(own.signal)
    } catch (error) {
      running = Promise.reject(error)
    }
    running.then(
      (value) => {
        if (finished) return
        finish()
        resolve(value)
      },
      (error) => {
        // An attempt abandoned by the timer settles later; its outcome no longer matters.
        if (finished) return
        finish()
        reject(error)
      },
    )
  })
}
