import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { LIST_PAGE_SIZE, usePagedList, type OffsetPage } from '../src/lists'

/**
 * A service holding `count` rows that answers each page request after a delay (the next
 * entry of `delays`, else 100 ms), reading its rows when it answers, as a real one would.
 */
function slowService(count: number) {
  let rows = Array.from({ length: count }, (_, i) => `row-${i + 1}`)
  const delays: number[] = []
  const failures = new Set<number>()
  const calls: Array<{ skip: number; take: number }> = []
  return {
    calls,
    delays,
    /** The n-th request (1-based) fails. */
    failOn: (n: number) => failures.add(n),
    keep: (n: number) => (rows = rows.slice(0, n)),
    fetchPage(skip: number, take: number): Promise<OffsetPage<string>> {
      calls.push({ skip, take })
      const n = calls.length
      return new Promise((resolve, reject) => {
        setTimeout(() => {
          if (failures.has(n)) reject(new Error(`request ${n} failed`))
          else resolve({ items: rows.slice(skip, skip + take), total: rows.length })
        }, delays.shift() ?? 100)
      })
    },
  }
}

function listOver(service: ReturnType<typeof slowService>) {
  const onError = vi.fn()
  const onLoaded = vi.fn()
  const list = usePagedList({ fetchPage: service.fetchPage, onError, onLoaded })
  return { list, onError, onLoaded }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('usePagedList', () => {
  it('starts loading on page 1 and asks for 50 rows per page', async () => {
    const service = slowService(120)
    const { list, onLoaded } = listOver(service)
    expect(list.loading.value).toBe(true)
    expect(list.pageSize).toBe(LIST_PAGE_SIZE)
    const done = list.load()
    await vi.advanceTimersByTimeAsync(100)
    expect(await done).toBe(true)
    expect(service.calls).toEqual([{ skip: 0, take: 50 }])
    expect(list.items.value).toHaveLength(50)
    expect(list.total.value).toBe(120)
    expect(list.loading.value).toBe(false)
    expect(onLoaded).toHaveBeenCalledTimes(1)
  })

  it('shows the target page at once and its rows when they arrive', async () => {
    const service = slowService(120)
    const { list } = listOver(service)
    const done = list.goToPage(3)
    expect(list.page.value).toBe(3)
    await vi.advanceTimersByTimeAsync(100)
    expect(await done).toBe(true)
    expect(service.calls).toEqual([{ skip: 100, take: 50 }])
    expect(list.items.value).toEqual(Array.from({ length: 20 }, (_, i) => `row-${101 + i}`))
  })

  it('drops a slow answer that arrives after a newer one', async () => {
    const service = slowService(120)
    const { list, onLoaded } = listOver(service)
    service.delays.push(500, 100) // page 2 answers last
    const first = list.goToPage(2)
    const second = list.goToPage(3)
    await vi.advanceTimersByTimeAsync(100)
    expect(await second).toBe(true)
    expect(list.loading.value).toBe(false)
    await vi.advanceTimersByTimeAsync(400)
    expect(await first).toBe(false)
    expect(list.page.value).toBe(3)
    expect(list.items.value[0]).toBe('row-101')
    expect(onLoaded).toHaveBeenCalledTimes(1)
  })

  it('keeps loading until the newest request ends, even when an older one ends first', async () => {
    const service = slowService(120)
    const { list } = listOver(service)
    service.delays.push(100, 500)
    const first = list.goToPage(2)
    const second = list.goToPage(3)
    await vi.advanceTimersByTimeAsync(100)
    expect(await first).toBe(false)
    expect(list.loading.value).toBe(true)
    expect(list.items.value).toEqual([])
    await vi.advanceTimersByTimeAsync(400)
    expect(await second).toBe(true)
    expect(list.loading.value).toBe(false)
  })

  it('moves to the last page when rows were removed under the page shown', async () => {
    const service = slowService(120)
    const { list } = listOver(service)
    const toThird = list.goToPage(3)
    await vi.advanceTimersByTimeAsync(100)
    await toThird
    service.keep(100)
    const reload = list.load()
    await vi.advanceTimersByTimeAsync(200)
    expect(await reload).toBe(true)
    expect(service.calls.slice(1)).toEqual([
      { skip: 100, take: 50 },
      { skip: 50, take: 50 },
    ])
    expect(list.page.value).toBe(2)
    expect(list.items.value[0]).toBe('row-51')
    expect(list.total.value).toBe(100)
  })

  it('counts an empty list as one page', async () => {
    const service = slowService(0)
    const { list } = listOver(service)
    const done = list.load()
    await vi.advanceTimersByTimeAsync(100)
    expect(await done).toBe(true)
    expect(service.calls).toEqual([{ skip: 0, take: 50 }])
    expect(list.page.value).toBe(1)
  })

  it('puts the indicator back on the page shown before when a jump fails', async () => {
    const service = slowService(500)
    const { list, onError } = listOver(service)
    const toSecond = list.goToPage(2)
    await vi.advanceTimersByTimeAsync(100)
    await toSecond
    service.failOn(2)
    const toFourth = list.goToPage(4)
    expect(list.page.value).toBe(4)
    await vi.advanceTimersByTimeAsync(100)
    expect(await toFourth).toBe(false)
    expect(list.page.value).toBe(2)
    expect(list.items.value[0]).toBe('row-51')
    expect(onError).toHaveBeenCalledWith(new Error('request 2 failed'))
    expect(list.loading.value).toBe(false)
  })

  it('ignores the failure of a request that a newer one replaced', async () => {
    const service = slowService(500)
    const { list, onError } = listOver(service)
    service.failOn(1)
    service.delays.push(300, 100)
    const failing = list.goToPage(4)
    const newer = list.goToPage(5)
    await vi.advanceTimersByTimeAsync(300)
    expect(await newer).toBe(true)
    expect(await failing).toBe(false)
    expect(onError).not.toHaveBeenCalled()
    expect(list.page.value).toBe(5)
  })

  it('leaves the loading state alone on a silent load', async () => {
    const service = slowService(10)
    const { list } = listOver(service)
    const first = list.load()
    await vi.advanceTimersByTimeAsync(100)
    await first
    const silent = list.load({ silent: true })
    expect(list.loading.value).toBe(false)
    await vi.advanceTimersByTimeAsync(100)
    expect(await silent).toBe(true)
    expect(list.loading.value).toBe(false)
  })

  it('shows rows only under the scope they were loaded for: loading while a new scope loads, failed and empty when it fails', async () => {
    const service = slowService(120)
    const onError = vi.fn()
    const scope = ref('active')
    const list = usePagedList({ fetchPage: service.fetchPage, onError, scope: () => scope.value })
    // The first load failing: failed, not an empty list.
    service.failOn(1)
    const first = list.load()
    await vi.advanceTimersByTimeAsync(100)
    expect(await first).toBe(false)
    expect([list.items.value, list.loading.value, list.failed.value]).toEqual([[], false, true])
    const second = list.load()
    await vi.advanceTimersByTimeAsync(100)
    expect(await second).toBe(true)
    expect([list.items.value.length, list.failed.value]).toEqual([50, false])

    scope.value = 'revoked'
    service.failOn(3)
    const third = list.load({ target: 1 })
    expect([list.items.value, list.total.value, list.loading.value]).toEqual([[], 0, true])
    await vi.advanceTimersByTimeAsync(100)
    expect(await third).toBe(false)
    expect([list.items.value, list.total.value, list.page.value, list.loading.value, list.failed.value]).toEqual([[], 0, 1, false, true])
    expect(onError).toHaveBeenCalledTimes(2)
  })
})
