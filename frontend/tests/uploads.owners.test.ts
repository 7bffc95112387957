import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { forgetUploadOwner, OWNER_FORGET_WRITE_DELAY_MS, recordUploadOwner, UPLOAD_OWNERS_KEY, uploadOwner } from '../src/uploads/owners'

const stored = () => JSON.parse(localStorage.getItem(UPLOAD_OWNERS_KEY) ?? '{}') as Record<string, string>
const settleMicrotasks = () => new Promise<void>((resolve) => queueMicrotask(resolve))

describe('the book of upload owners', () => {
  beforeEach(() => {
    localStorage.clear()
  })
  afterEach(() => {
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  it('writes the owners of a whole folder noted at once in one go, before anything later runs', async () => {
    const writes = vi.spyOn(Storage.prototype, 'setItem')
    for (let n = 0; n < 1000; n++) recordUploadOwner(`t-${n}`, n % 2 ? 'u1' : 'u2')
    expect(uploadOwner('t-7')).toBe('u1')
    await settleMicrotasks()
    expect(writes.mock.calls.filter(([key]) => key === UPLOAD_OWNERS_KEY)).toHaveLength(1)
    expect(Object.keys(stored())).toHaveLength(1000)
    expect(stored()['t-8']).toBe('u2')
  })

  it('forgets an owner at once for readers and writes it out within a second, together with other changes', async () => {
    vi.useFakeTimers()
    recordUploadOwner('a', 'u1')
    recordUploadOwner('b', 'u1')
    await vi.advanceTimersByTimeAsync(0)
    const writes = vi.spyOn(Storage.prototype, 'setItem')
    forgetUploadOwner('a')
    forgetUploadOwner('b')
    expect(uploadOwner('a')).toBeNull()
    expect(stored()).toEqual({ a: 'u1', b: 'u1' })
    await vi.advanceTimersByTimeAsync(OWNER_FORGET_WRITE_DELAY_MS - 1)
    expect(writes).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(localStorage.getItem(UPLOAD_OWNERS_KEY)).toBeNull()

    // A new owner noted meanwhile takes a pending forget along at once.
    recordUploadOwner('c', 'u2')
    await vi.advanceTimersByTimeAsync(0)
    forgetUploadOwner('c')
    recordUploadOwner('d', 'u2')
    await vi.advanceTimersByTimeAsync(0)
    expect(stored()).toEqual({ d: 'u2' })
  })

  it('reads what is stored when the book was written over from elsewhere', async () => {
    recordUploadOwner('a', 'u1')
    await settleMicrotasks()
    localStorage.setItem(UPLOAD_OWNERS_KEY, JSON.stringify({ b: 'u2' }))
    expect(uploadOwner('a')).toBeNull()
    expect(uploadOwner('b')).toBe('u2')
    localStorage.clear()
    expect(uploadOwner('b')).toBeNull()
  })
})
