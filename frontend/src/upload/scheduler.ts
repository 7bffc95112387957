/**
 * The one limit on parallel part uploads of the whole page. It grows slowly (one place per
 * `streakToGrow` successes in a row) and shrinks quickly (one place per retried failure).
 */
export interface PartScheduler {
  /** Queues `run`; it starts with a signal of its own once a place is free. */
  schedule<T>(run: (signal: AbortSignal) => Promise<T>, signal: AbortSignal): Promise<T>
  succeeded(): void
  /** Called only for a failure that will be retried. Running parts go on. */
  failed(): void
  readonly limit: number
  readonly running: number
  readonly queued: number
}

export interface PartSchedulerOptions {
  /** @default 4 */
  initialLimit?: number
  /** @default 8 */
  maxLimit?: number
  /** @default 1 */
  minLimit?: number
  /** @default 16 */
  streakToGrow?: number
}

interface QueuedRun {
  start(): void
  signal: AbortSignal
  onAbort: () => void
}

export function createPartScheduler(options: PartSchedulerOptions = {}): PartScheduler {
  const { initialLimit = 4, maxLimit = 8, minLimit = 1, streakToGrow = 16 } = options
  let limit = initialLimit
  let running = 0
  let streak = 0
  const queue: QueuedRun[] = []

  function pump(): void {
    while (running < limit && queue.length > 0) {
      const next = queue.shift()!
      next.signal.removeEventListener('abort', next.onAbort)
      running += 1
      next.start()
    }
  }

  return {
    schedule<T>(run: (signal: AbortSignal) => Promise<T>, signal: AbortSignal): Promise<T> {
      if (signal.aborted) return Promise.reject(signal.reason)
      return new Promise<T>((resolve, reject) => {
        const entry: QueuedRun = {
          signal,
          onAbort: () => {
            const at = queue.indexOf(entry)
            if (at >= 0) queue.splice(at, 1)
            reject(signal.reason)
          },
          start: () => {
            const own = new AbortController()
            const forward = () => own.abort(signal.reason)
            if (signal.aborted) forward()
            else signal.addEventListener('abort', forward, { once: true })
            let settled: Promise<T>
            try {
              settled = run(own.signal)
            } catch (error) {
              settled = Promise.reject(error)
            }
            settled
              .finally(() => {
                signal.removeEventListener('abort', forward)
                running -= 1
                pump()
              })
              .then(resolve, reject)
          },
        }
        signal.addEventListener('abort', entry.onAbort, { once: true })
        queue.push(entry)
        pump()
      })
    },
    succeeded() {
      streak += 1
      if (streak >= streakToGrow && limit < maxLimit) {
        streak = 0
        limit += 1
        pump()
      }
    },
    failed() {
      streak = 0
      limit = Math.max(minLimit, limit - 1)
    },
    get limit() {
      return limit
    },
    get running() {
      return running
    },
    get queued() {
      return queue.length
    },
  }
}
