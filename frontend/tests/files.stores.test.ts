import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope, shallowRef } from 'vue'
import { ApiError, type Share } from '../src/api'
import { createBackfillQueue } from '../src/files/backfill'
import { useFilesRealtimeRefresh } from '../src/files/realtimeRefresh'
import { createSelection } from '../src/files/selection'
import { createShareStatus } from '../src/files/shareStatus'

afterEach(() => vi.useRealTimers())

interface Row {
  id: string
  ok: boolean
}
const row = (id: string, ok = true): Row => ({ id, ok })

/** A deferred promise the test settles by hand. */
function deferred<T = void>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

describe('thumbnail backfill', () => {
  function setup() {
    const runs: Array<{ id: string; done: ReturnType<typeof deferred<void>> }> = []
    const drained = vi.fn()
    const queue = createBackfillQueue<Row>({
      eligible: (node) => node.ok,
      generate: (node) => {
        const done = deferred<void>()
        runs.push({ id: node.id, done })
        return done.promise
      },
      drained,
    })
    return { queue, runs, drained }
  }
  const settle = async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve()
  }

  it('runs one node at a time in row order and reloads once the queue is empty', async () => {
    const { queue, runs, drained } = setup()
    queue.rowsChanged([row('a'), row('b', false), row('c')])
    expect(runs.map((r) => r.id)).toEqual(['a'])
    expect(queue.count.value).toBe(2)
    runs[0].done.reject(new Error('ignored'))
    await settle()
    expect(runs.map((r) => r.id)).toEqual(['a', 'c'])
    expect(drained).not.toHaveBeenCalled()
    runs[1].done.resolve()
    await settle()
    expect(drained).toHaveBeenCalledTimes(1)
    expect(queue.count.value).toBe(0)
  })

  it('never queues a node twice and drops queued nodes no longer listed or eligible', async () => {
    const { queue, runs } = setup()
    queue.rowsChanged([row('a'), row('b'), row('c'), row('d')])
    queue.rowsChanged([row('a'), row('c', false), row('d'), row('e')])
    expect(queue.count.value).toBe(3) // a running, then d and e
    runs[0].done.resolve()
    await settle()
    // The same rows again: a, already run, is not queued again.
    queue.rowsChanged([row('a'), row('d'), row('e')])
    runs[1].done.resolve()
    await settle()
    runs[2].done.resolve()
    await settle()
    expect(runs.map((r) => r.id)).toEqual(['a', 'd', 'e'])
  })

  it('does not count the running node once the list says it has what it needed', () => {
    const { queue } = setup()
    queue.rowsChanged([row('a')])
    expect(queue.count.value).toBe(1)
    queue.rowsChanged([row('a', false)])
    expect(queue.count.value).toBe(0)
  })

  it('lets the running generation finish after stop and starts nothing more', async () => {
    const { queue, runs, drained } = setup()
    queue.rowsChanged([row('a'), row('b')])
    queue.stop()
    runs[0].done.resolve()
    await settle()
    queue.rowsChanged([row('c')])
    expect(runs.map((r) => r.id)).toEqual(['a'])
    expect(drained).not.toHaveBeenCalled()
  })
})

describe('share status', () => {
  const share = (nodeId: string, status: Share['status'] = 'ACTIVE') => ({ id: `s-${nodeId}`, token: 't', nodeId, status, allowDownload: true }) as Share

  it('asks once per distinct id, nothing for no rows, and keeps only the newest answer', async () => {
    const answers: Array<ReturnType<typeof deferred<{ items: Share[] }>>> = []
    const current = vi.fn((_ids: string[]) => {
      const answer = deferred<{ items: Share[] }>()
      answers.push(answer)
      return answer.promise
    })
    const status = createShareStatus({ shares: { current } }, vi.fn())
    const first = status.load(['a', 'b', 'a'])
    const second = status.load(['b'])
    expect(current.mock.calls).toEqual([[['a', 'b']], [['b']]])
    answers[1].resolve({ items: [share('b')] })
    await second
    answers[0].resolve({ items: [share('a'), share('b')] })
    await first
    expect([...status.byNode.value.keys()]).toEqual(['b'])

    await status.load([])
    expect(current).toHaveBeenCalledTimes(2)
    expect(status.byNode.value.size).toBe(0)
  })

  it('empties the map and tells of a failure; adds created shares unless they are over', async () => {
    const onError = vi.fn()
    const failure = new ApiError(500, 'boom')
    const current = vi
      .fn()
      .mockResolvedValueOnce({ items: [share('a')] })
      .mockRejectedValueOnce(failure)
    const status = createShareStatus({ shares: { current } }, onError)
    await status.load(['a'])
    expect(status.byNode.value.has('a')).toBe(true)
    await status.load(['a'])
    expect(status.byNode.value.size).toBe(0)
    expect(onError).toHaveBeenCalledWith(failure)

    status.added(share('x', 'PENDING'))
    status.added(share('y', 'REVOKED'))
    status.added(share('z', 'BLOCKED'))
    expect([...status.byNode.value.keys()]).toEqual(['x'])
  })
})

describe('selection', () => {
  const rows = shallowRef([row('a'), row('b'), row('c'), row('d'), row('e')])
  const ids = (s: ReturnType<typeof createSelection<Row>>) => [...s.selected.value.keys()].sort()

  it('toggles, adds Shift ranges from the anchor without removing, and selects all or none', () => {
    const s = createSelection(rows)
    s.toggle(1)
    s.addRange(3)
    expect(ids(s)).toEqual(['b', 'c', 'd'])
    s.toggle(2) // c off, and c becomes the anchor
    s.addRange(0)
    expect(ids(s)).toEqual(['a', 'b', 'c', 'd'])
    expect(s.someSelected.value).toBe(true)
    s.toggleAll()
    expect(s.allSelected.value).toBe(true)
    s.toggleAll()
    expect(ids(s)).toEqual([])
  })

  it('moves the whole selection from a selected node of several, else the node alone', () => {
    const s = createSelection(rows)
    s.toggle(0)
    expect(s.targetsFor(rows.value[0]).map((r) => r.id)).toEqual(['a'])
    s.toggle(1)
    expect(s.targetsFor(rows.value[0]).map((r) => r.id)).toEqual(['a', 'b'])
    expect(s.targetsFor(rows.value[4]).map((r) => r.id)).toEqual(['e'])
  })

  it('keeps selected nodes of another page when selecting all of this one', () => {
    const page = shallowRef([row('a'), row('b')])
    const s = createSelection(page)
    s.toggle(0)
    page.value = [row('c'), row('d')]
    s.toggleAll()
    expect(ids(s)).toEqual(['a', 'c', 'd'])
  })
})

describe('realtime refresh', () => {
  it('calls back 250 ms after the last notice and not at all after the scope ends', async () => {
    vi.useFakeTimers()
    let notify = () => {}
    const unsubscribe = vi.fn()
    const session = {
      onFilesChanged: (listener: () => void) => {
        notify = listener
        return unsubscribe
      },
    }
    const callback = vi.fn()
    const scope = effectScope()
    scope.run(() => useFilesRealtimeRefresh(callback, session))
    notify()
    await vi.advanceTimersByTimeAsync(200)
    notify()
    await vi.advanceTimersByTimeAsync(200)
    expect(callback).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(50)
    expect(callback).toHaveBeenCalledTimes(1)

    notify()
    scope.stop()
    await vi.advanceTimersByTimeAsync(500)
    expect(callback).toHaveBeenCalledTimes(1)
    expect(unsubscribe).toHaveBeenCalledTimes(1)
  })

  // One notice per stored file. A folder upload at the pace it should keep gives the page one
  // reload after the last file; a file a second (the pace of a page that could not keep up)
  // outlives the quiet time after every notice.
  it.each([
    ['54 files a second for a minute', 54, 60, 1],
    ['136 files a second for ten seconds', 136, 10, 1],
    ['one file a second for ten seconds', 1, 10, 10],
  ])('%s reload the page %i time(s)', async (_pace, filesPerSecond, seconds, reloads) => {
    vi.useFakeTimers()
    let notify = () => {}
    const callback = vi.fn()
    const scope = effectScope()
    scope.run(() =>
      useFilesRealtimeRefresh(callback, {
        onFilesChanged: (listener) => {
          notify = listener
          return () => {}
        },
      }),
    )
    // Three files at once: the notices come unevenly, up to three times the mean gap apart.
    const meanGapMs = 1000 / filesPerSecond
    let jitter = 1
    for (let file = 0; file < filesPerSecond * seconds; file++) {
      jitter = (jitter * 7) % 11
      await vi.advanceTimersByTimeAsync(Math.round(meanGapMs * (0.25 + (jitter % 3) * 0.75)))
      notify()
    }
    await vi.advanceTimersByTimeAsync(250)
    expect(callback).toHaveBeenCalledTimes(reloads)
    scope.stop()
  })
})
