// Every network step of preview work ends in bounded time: a request that is not answered within its
// limit fails the step, so the page's one preview queue goes on with the next job.

/** A request without a body of note (lease, presign, record, address, state). */
export const REQUEST_LIMIT_MS = 30_000
/** The lowest speed still taken for progress when bytes move (asset PUTs, the stored copy). */
export const MIN_BYTES_PER_SECOND = 16 * 1024
/** Left to the native request's own limit before the page gives up on it. */
const NATIVE_MARGIN_MS = 5_000

/** The limit of a step that moves `bytes`: the request limit plus their time at the lowest speed. */
export function transferLimitMs(bytes: number): number {
  return REQUEST_LIMIT_MS + NATIVE_MARGIN_MS + Math.ceil((Math.max(0, bytes) * 1000) / MIN_BYTES_PER_SECOND)
}

/** A step of preview work that was not answered within its limit. */
export class PreviewStepTimeout extends Error {
  constructor(what: string) {
    super(`${what} 超时`)
    this.name = 'PreviewStepTimeout'
  }
}

/**
 * Runs `step` with a signal that aborts when `ms` pass; the step then fails at once with
 * PreviewStepTimeout (whatever it does with the signal). `late` receives a result that arrives
 * after the limit, so that it can be released.
 */
export function withinLimit<T>(what: string, ms: number, step: (signal: AbortSignal) => Promise<T>, late?: (value: T) => void): Promise<T> {
  const abort = new AbortController()
  return new Promise<T>((resolve, reject) => {
    let over = false
    const timer = setTimeout(() => {
      over = true
      abort.abort()
      reject(new PreviewStepTimeout(what))
    }, ms)
    Promise.resolve()
      .then(() => step(abort.signal))
      .then(
        (value) => {
          clearTimeout(timer)
          if (over) late?.(value)
          else resolve(value)
        },
        (error: unknown) => {
          clearTimeout(timer)
          if (!over) reject(error)
        },
      )
  })
}

/** A request step under the request limit. */
export const request = <T>(what: string, call: () => Promise<T>): Promise<T> => withinLimit(what, REQUEST_LIMIT_MS, call)
