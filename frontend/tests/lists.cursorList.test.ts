import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { useCursorList, type CursorPage } from '../src/lists'

/** A search over `count` rows whose cursors are row offsets, answering after a delay. */
function slowSearch(count: number) {
  const rows = Array.from({ length: count }, (_, i) => i + 1)
  const delays: number[] = []
  const calls: Array<string | null> = []
  let failNext = false
  return {
    calls,
    delays,
    failNext: () => (failNext = true),
    fetchPage(cursor: string | null, take: number): Promise<CursorPage<number>> {
      calls.push(cursor)
      const fail = failNext
      failNext = false
      const start = cursor === null ? 0 : Number(cursor)
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          if (fail) return reject(new Error('search failed'))
          const end = start + take
          resolve({ items: rows.slice(start, end), total: rows.length, nextCursor: end < rows.length ? String(end) : null })
        }, delays.shift() ?? 100)
      })
    },
  }
}

async function settle<T>(promise: Promise<T>, ms = 100): Promise<T> {
  await vi.advanceTimersByTimeAsync(ms)
  return promise
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('useCursorList', () => {
  it('walks forward to the end and back to the start', async () => {
    const search = slowSearch(120)
    const list = useCursorList({ fetchPage: search.fetchPage, onError: vi.fn() })
    expect(list.loading.value).toBe(false)
    const first = list.reset()
    expect(list.loading.value).toBe(true)
    expect(await settle(first)).toBe(true)
    expect([list.items.value[0], list.canPrevious.value, list.canNext.value]).toEqual([1, false, true])

    expect(await settle(list.next())).toBe(true)
    expect(await settle(list.next())).toBe(true)
    expect([list.items.value[0], list.items.value.length, list.canPrevious.value, list.canNext.value]).toEqual([101, 20, true, false])

    expect(await list.next()).toBe(false) // the end: no request
    expect(search.calls).toEqual([null, '50', '100'])

    expect(await settle(list.back())).toBe(true)
    expect(list.items.value[0]).toBe(51)
    expect(await settle(list.back())).toBe(true)
    expect([list.items.value[0], list.canPrevious.value, list.canNext.value]).toEqual([1, false, true])
    expect(await list.back()).toBe(false) // the start: no request
    expect(search.calls).toEqual([null, '50', '100', '50', null])
    expect(list.total.value).toBe(120)
  })

  it.each(['refresh', 'next', 'back'] as const)('%s after the scope changed starts over at the first page, never sending an old cursor', async (move) => {
    const search = slowSearch(200)
    let text = 'old'
    const list = useCursorList({ fetchPage: search.fetchPage, onError: vi.fn(), scope: () => text })
    await settle(list.reset())
    await settle(list.next())
    await settle(list.next())
    expect(search.calls).toEqual([null, '50', '100'])
    // The new text is typed; its search has not run yet when the list is moved.
    text = 'new'
    expect(await settle(list[move]())).toBe(true)
    expect(search.calls.at(-1)).toBeNull()
    expect([list.items.value[0], list.canPrevious.value]).toEqual([1, false])
    // From there on the new text's cursors are used as usual.
    await settle(list.next())
    expect(search.calls.at(-1)).toBe('50')
  })

  it('refreshes the page shown, silently when asked', async () => {
    const search = slowSearch(120)
    const list = useCursorList({ fetchPage: search.fetchPage, onError: vi.fn() })
    await settle(list.reset())
    await settle(list.next())
    const silent = list.refresh({ silent: true })
    expect(list.loading.value).toBe(false)
    expect(await settle(silent)).toBe(true)
    expect(search.calls.at(-1)).toBe('50')
    expect(list.canPrevious.value).toBe(true)
    // The back stack survived the refresh.
    expect(await settle(list.back())).toBe(true)
    expect(search.calls.at(-1)).toBe(null)
  })

  it('applies only the newest answer when a slow one arrives late', async () => {
    const search = slowSearch(120)
    const list = useCursorList({ fetchPage: search.fetchPage, onError: vi.fn() })
    await settle(list.reset())
    search.delays.push(500, 100)
    const slowNext = list.next()
    const reset = list.reset()
    expect(await settle(reset)).toBe(true)
    expect(await settle(slowNext, 400)).toBe(false)
    expect(list.items.value[0]).toBe(1)
    expect(list.canPrevious.value).toBe(false)
    expect(list.loading.value).toBe(false)
  })

  it('changes nothing when a page fails', async () => {
    const search = slowSearch(120)
    const onError = vi.fn()
    const list = useCursorList({ fetchPage: search.fetchPage, onError })
    await settle(list.reset())
    search.failNext()
    expect(await settle(list.next())).toBe(false)
    expect(onError).toHaveBeenCalledWith(new Error('search failed'))
    expect([list.items.value[0], list.canPrevious.value, list.canNext.value, list.loading.value]).toEqual([1, false, true, false])
    // The cursor was not advanced: the next step asks for the same page again.
    expect(await settle(list.next())).toBe(true)
    expect(search.calls).toEqual([null, '50', '50'])
  })

  it('shows rows only under the scope they were loaded for: loading while the new scope waits, failed and empty when it fails', async () => {
    const search = slowSearch(120)
    const onError = vi.fn()
    const scope = ref('old')
    const list = useCursorList({ fetchPage: search.fetchPage, onError, scope: () => scope.value })
    await settle(list.reset())
    expect([list.items.value[0], list.loading.value]).toEqual([1, false])
    scope.value = 'new'
    expect([list.items.value, list.total.value, list.loading.value, list.canNext.value]).toEqual([[], 0, true, false])
    search.failNext()
    expect(await settle(list.reset())).toBe(false)
    expect([list.items.value, list.loading.value, list.failed.value, list.canNext.value]).toEqual([[], false, true, false])
    expect(onError).toHaveBeenCalledTimes(1)
    // The same scope again: its first page, no old cursor.
    expect(await settle(list.refresh())).toBe(true)
    expect(search.calls.at(-1)).toBeNull()
    expect([list.items.value[0], list.failed.value]).toEqual([1, false])
  })
})
