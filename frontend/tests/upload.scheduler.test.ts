import { afterEach, describe, expect, it, vi } from 'vitest'
import { createPartScheduler, UploadCancelledError } from '../src/upload'

/** A run that stays open until the test settles it. */
function gate() {
  let release!: (value: string) => void
  let fail!: (error: unknown) => void
  const promise = new Promise<string>((resolve, reject) => {
    release = resolve
    fail = reject
  })
  let signal: AbortSignal | undefined
  const run = vi.fn((own: AbortSignal) => {
    signal = own
    return promise
  })
  return {
    run,
    release,
    fail,
    get signal() {
      return signal
    },
  }
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0))

afterEach(() => vi.useRealTimers())

describe('part scheduler', () => {
  it('admits four runs at first and starts the oldest queued one when a place frees', async () => {
    const scheduler = createPartScheduler()
    const outer = new AbortController()
    const gates = Array.from({ length: 6 }, gate)
    const results = gates.map((g) => scheduler.schedule(g.run, outer.signal))
    expect(gates.map((g) => g.run.mock.calls.length)).toEqual([1, 1, 1, 1, 0, 0])
    expect([scheduler.running, scheduler.queued]).toEqual([4, 2])

    gates[2]!.release('c')
    await expect(results[2]).resolves.toBe('c')
    expect(gates.map((g) => g.run.mock.calls.length)).toEqual([1, 1, 1, 1, 1, 0])

    gates[0]!.fail(new Error('x'))
    await expect(results[0]).rejects.toThrow('x')
    expect(gates[5]!.run).toHaveBeenCalledOnce()
    expect(scheduler.running).toBe(4)
  })

  it('grows by one after sixteen successes in a row, shrinks by one per retried failure, stays within 1..8', () => {
    const scheduler = createPartScheduler()
    const succeed = (times: number) => {
      for (let i = 0; i < times; i++) scheduler.succeeded()
    }
    succeed(15)
    expect(scheduler.limit).toBe(4)
    succeed(1)
    expect(scheduler.limit).toBe(5)
    scheduler.failed()
    expect(scheduler.limit).toBe(4)
    // The failure restarted the streak: fifteen more are not enough.
    succeed(15)
    expect(scheduler.limit).toBe(4)
    succeed(1)
    expect(scheduler.limit).toBe(5)

    succeed(16 * 10)
    expect(scheduler.limit).toBe(8)
    for (let i = 0; i < 20; i++) scheduler.failed()
    expect(scheduler.limit).toBe(1)
  })

  it('starts a queued run as soon as the limit grows', () => {
    const scheduler = createPartScheduler()
    const outer = new AbortController()
    const gates = Array.from({ length: 5 }, gate)
    gates.forEach((g) => void scheduler.schedule(g.run, outer.signal))
    expect(gates[4]!.run).not.toHaveBeenCalled()
    for (let i = 0; i < 16; i++) scheduler.succeeded()
    expect(gates[4]!.run).toHaveBeenCalledOnce()
  })

  it('does not interrupt running parts when the limit shrinks', () => {
    const scheduler = createPartScheduler()
    const outer = new AbortController()
    const gates = Array.from({ length: 4 }, gate)
    gates.forEach((g) => void scheduler.schedule(g.run, outer.signal))
    scheduler.failed()
    scheduler.failed()
    expect(scheduler.limit).toBe(2)
    expect(scheduler.running).toBe(4)
    expect(gates.every((g) => g.signal && !g.signal.aborted)).toBe(true)
  })

  it('drops a queued run on cancel without starting it and aborts the running ones', async () => {
    const scheduler = createPartScheduler({ initialLimit: 1 })
    const outer = new AbortController()
    const running = gate()
    const waiting = gate()
    const first = scheduler.schedule(running.run, outer.signal)
    const second = scheduler.schedule(waiting.run, outer.signal)
    const reason = new UploadCancelledError()
    outer.abort(reason)
    await expect(second).rejects.toBe(reason)
    expect(waiting.run).not.toHaveBeenCalled()
    expect(scheduler.queued).toBe(0)
    expect(running.signal?.aborted).toBe(true)
    expect(running.signal?.reason).toBe(reason)
    running.fail(reason)
    await expect(first).rejects.toBe(reason)
    await flush()
    expect(scheduler.running).toBe(0)
  })

  it('rejects at once for a signal that has already fired', async () => {
    const scheduler = createPartScheduler()
    const outer = new AbortController()
    outer.abort('gone')
    const g = gate()
    await expect(scheduler.schedule(g.run, outer.signal)).rejects.toBe('gone')
    expect(g.run).not.toHaveBeenCalled()
  })

  it('serves the runs of several uploads under one limit', () => {
    const scheduler = createPartScheduler()
    const a = new AbortController()
    const b = new AbortController()
    const gates = Array.from({ length: 6 }, gate)
    gates.forEach((g, i) => scheduler.schedule(g.run, (i % 2 ? a : b).signal).catch(() => {}))
    expect(scheduler.running).toBe(4)
    a.abort('a cancelled')
    // b's queued run is still waiting; a's queued one has left.
    expect(scheduler.queued).toBe(1)
  })
})
