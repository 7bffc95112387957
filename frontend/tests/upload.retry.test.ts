import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../src/api'
import {
  backoffDelay,
  createNetworkMonitor,
  createPartScheduler,
  UploadCancelledError,
  UploadStallError,
  withStallTimeout,
  withUploadRetry,
  type NetworkMonitor,
  type RetryReport,
} from '../src/upload'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

const retryable = () => new ApiError(503, 'Service Unavailable')

function recordingObserver() {
  const events: string[] = []
  return {
    events,
    waitingForNetwork: () => events.push('waitingNetwork'),
    resumed: () => events.push('resumed'),
    retrying: (attempt: number, delay: number) => events.push(`retrying ${attempt} ${delay}`),
    recovered: () => events.push('recovered'),
  }
}

const online: NetworkMonitor = { isOffline: () => false, waitForOnline: () => Promise.resolve() }

describe('backoff', () => {
  it.each([
    [1, 0.9999, 999],
    [2, 0.9999, 1999],
    [3, 0.9999, 3999],
    [3, 0.5, 2000],
    [1, 0, 0],
    [7, 0.9999, 29997],
    [12, 0.5, 15000],
  ])('after failed attempt %i with r=%f waits %i ms', (attempt, r, ms) => {
    expect(backoffDelay(attempt, () => r)).toBe(ms)
  })
})

describe('withUploadRetry', () => {
  it('ends after the fourth failed attempt with the error unchanged, waiting below 1, 2 and 4 seconds', async () => {
    const error = retryable()
    const operation = vi.fn(() => Promise.reject(error))
    const reports: RetryReport[] = []
    const observer = recordingObserver()
    const run = withUploadRetry(operation, {
      stage: 'presign',
      signal: new AbortController().signal,
      observer,
      network: online,
      random: () => 0.9999,
      onRetry: (report) => reports.push(report),
    })
    const settled = expect(run).rejects.toBe(error)
    await vi.advanceTimersByTimeAsync(998)
    expect(operation).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(operation).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(1999 + 3999)
    await settled
    expect(operation).toHaveBeenCalledTimes(4)
    expect(operation.mock.calls.map((call) => (call as unknown[])[0])).toEqual([1, 2, 3, 4])
    expect(reports.map(({ stage, attempt, delayMs, category, code, status, retryable }) => ({ stage, attempt, delayMs, category, code, status, retryable }))).toEqual([
      { stage: 'presign', attempt: 1, delayMs: 999, category: 'http', code: 'HTTP_503', status: 503, retryable: true },
      { stage: 'presign', attempt: 2, delayMs: 1999, category: 'http', code: 'HTTP_503', status: 503, retryable: true },
      { stage: 'presign', attempt: 3, delayMs: 3999, category: 'http', code: 'HTTP_503', status: 503, retryable: true },
    ])
    expect(observer.events).toEqual(['resumed', 'retrying 1 999', 'resumed', 'retrying 2 1999', 'resumed', 'retrying 3 3999', 'resumed'])
  })

  it('does not retry a permanent failure', async () => {
    const error = new ApiError(400, 'Bad Request', 'UPLOAD_PART_FAILED', { status: 400 })
    const operation = vi.fn(() => Promise.reject(error))
    await expect(withUploadRetry(operation, { stage: 'part', signal: new AbortController().signal, network: online })).rejects.toBe(error)
    expect(operation).toHaveBeenCalledOnce()
  })

  it('reports recovery after a failed attempt and tells the part scheduler of each outcome', async () => {
    const scheduler = createPartScheduler()
    for (let i = 0; i < 15; i++) scheduler.succeeded()
    const observer = recordingObserver()
    let calls = 0
    const run = withUploadRetry(
      async () => {
        calls += 1
        if (calls === 1) throw new ApiError(403, 'denied', 'UPLOAD_PART_FAILED', { status: 403 })
        return 'etag'
      },
      { stage: 'part', signal: new AbortController().signal, observer, scheduler, network: online, random: () => 0.5 },
    )
    await vi.advanceTimersByTimeAsync(500)
    await expect(run).resolves.toBe('etag')
    expect(observer.events).toEqual(['resumed', 'retrying 1 500', 'resumed', 'recovered'])
    // The failure lowered the limit and restarted the streak; the success counted one.
    expect(scheduler.limit).toBe(3)
    for (let i = 0; i < 14; i++) scheduler.succeeded()
    expect(scheduler.limit).toBe(3)
    scheduler.succeeded()
    expect(scheduler.limit).toBe(4)
  })

  it('measures how long the failed attempt ran', async () => {
    const reports: RetryReport[] = []
    let calls = 0
    const run = withUploadRetry(
      () => {
        calls += 1
        if (calls > 1) return Promise.resolve('ok')
        return new Promise((_, reject) => setTimeout(() => reject(retryable()), 1234))
      },
      { stage: 'init', signal: new AbortController().signal, network: online, random: () => 0, onRetry: (r) => reports.push(r) },
    )
    await vi.advanceTimersByTimeAsync(1235)
    await expect(run).resolves.toBe('ok')
    expect(reports[0]).toMatchObject({ stage: 'init', attempt: 1, delayMs: 0, durationMs: 1234 })
  })

  it('ends a back-off wait at once when the signal fires', async () => {
    const controller = new AbortController()
    const operation = vi.fn(() => Promise.reject(retryable()))
    const run = withUploadRetry(operation, { stage: 'complete', signal: controller.signal, network: online, random: () => 0.9 })
    const settled = expect(run).rejects.toBeInstanceOf(UploadCancelledError)
    await vi.advanceTimersByTimeAsync(100)
    controller.abort(new UploadCancelledError())
    await settled
    expect(operation).toHaveBeenCalledOnce()
  })

  it('fails with the reason of a signal that fired before the first attempt', async () => {
    const controller = new AbortController()
    const reason = new UploadCancelledError()
    controller.abort(reason)
    const operation = vi.fn(() => Promise.resolve(1))
    await expect(withUploadRetry(operation, { stage: 'init', signal: controller.signal, network: online })).rejects.toBe(reason)
    expect(operation).not.toHaveBeenCalled()
  })
})

describe('network wait', () => {
  function setOnline(value: boolean) {
    Object.defineProperty(window.navigator, 'onLine', { configurable: true, get: () => value })
  }
  afterEach(() => setOnline(true))

  it('waits for the "online" event before an attempt while offline', async () => {
    setOnline(false)
    const observer = recordingObserver()
    const operation = vi.fn(() => Promise.resolve('done'))
    const run = withUploadRetry(operation, { stage: 'listParts', signal: new AbortController().signal, observer, network: createNetworkMonitor() })
    await vi.advanceTimersByTimeAsync(5000)
    expect(observer.events).toEqual(['waitingNetwork'])
    expect(operation).not.toHaveBeenCalled()
    setOnline(true)
    window.dispatchEvent(new Event('online'))
    await expect(run).resolves.toBe('done')
    expect(observer.events).toEqual(['waitingNetwork', 'resumed'])
  })

  it('makes the attempt anyway after 15 seconds without an "online" event', async () => {
    setOnline(false)
    const operation = vi.fn(() => Promise.resolve('done'))
    const run = withUploadRetry(operation, { stage: 'part', signal: new AbortController().signal, network: createNetworkMonitor() })
    await vi.advanceTimersByTimeAsync(14_999)
    expect(operation).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    await expect(run).resolves.toBe('done')
  })

  it('ends the wait with the signal reason on cancel', async () => {
    setOnline(false)
    const controller = new AbortController()
    const run = withUploadRetry(() => Promise.resolve(1), { stage: 'part', signal: controller.signal, network: createNetworkMonitor() })
    const reason = new UploadCancelledError()
    controller.abort(reason)
    await expect(run).rejects.toBe(reason)
  })
})

describe('withStallTimeout', () => {
  it('aborts the attempt and fails with UploadStallError when the limit passes, without waiting for it', async () => {
    let seen: AbortSignal | undefined
    const run = withStallTimeout(
      (signal) => {
        seen = signal
        return new Promise<string>((_, reject) => signal.addEventListener('abort', () => setTimeout(() => reject('上传已取消'), 5000)))
      },
      new AbortController().signal,
      60_000,
    )
    const settled = expect(run).rejects.toBeInstanceOf(UploadStallError)
    await vi.advanceTimersByTimeAsync(59_999)
    expect(seen?.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await settled
    expect(seen?.aborted).toBe(true)
    expect(seen?.reason).toBeInstanceOf(UploadStallError)
    expect((seen?.reason as UploadStallError).timeoutMs).toBe(60_000)
    // The abandoned attempt's own failure later changes nothing.
    await vi.advanceTimersByTimeAsync(5000)
  })

  it('bounds the whole attempt and clears its timer when it settles', async () => {
    const run = withStallTimeout(() => new Promise<string>((resolve) => setTimeout(() => resolve('etag'), 59_000)), new AbortController().signal, 60_000)
    await vi.advanceTimersByTimeAsync(59_000)
    await expect(run).resolves.toBe('etag')
    expect(vi.getTimerCount()).toBe(0)
  })

  it('passes a cancel of the outer signal on to the attempt', async () => {
    const outer = new AbortController()
    let seen: AbortSignal | undefined
    const run = withStallTimeout(
      (signal) => {
        seen = signal
        return new Promise<string>((_, reject) => signal.addEventListener('abort', () => reject(signal.reason)))
      },
      outer.signal,
      60_000,
    )
    const reason = new UploadCancelledError()
    outer.abort(reason)
    await expect(run).rejects.toBe(reason)
    expect(seen?.reason).toBe(reason)
  })

  it('hands an already aborted signal to an attempt whose outer signal has fired', async () => {
    const outer = new AbortController()
    outer.abort('gone')
    let aborted: boolean | undefined
    await withStallTimeout(
      async (signal) => {
        aborted = signal.aborted
        return 'x'
      },
      outer.signal,
      1000,
    )
    expect(aborted).toBe(true)
  })
})
