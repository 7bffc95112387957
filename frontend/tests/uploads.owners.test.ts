import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  abortPaid,
  forgetUploadOwner,
  OLD_UPLOAD_OWNERS_KEY,
  OWED_ABORTS_KEY,
  oweAbort,
  owedAborts,
  recordUploadOwner,
  UPLOAD_OWNER_KEY_PREFIX,
  uploadOwner,
} from '../src/uploads/owners'

/** Everything local storage holds, as one text: what a start after the program ended reads. */
const storedText = () => JSON.stringify(Object.fromEntries(Object.keys(localStorage).map((key) => [key, localStorage.getItem(key)])))

function countWrites() {
  const setItem = vi.spyOn(localStorage, 'setItem')
  const removeItem = vi.spyOn(localStorage, 'removeItem')
  return {
    count: () => setItem.mock.calls.length + removeItem.mock.calls.length,
    bytes: () => setItem.mock.calls.reduce((sum, [key, value]) => sum + key.length + String(value).length, 0),
    largest: () => Math.max(0, ...setItem.mock.calls.map(([key, value]) => key.length + String(value).length)),
    to: (key: string) => setItem.mock.calls.filter(([written]) => written === key).length + removeItem.mock.calls.filter(([written]) => written === key).length,
  }
}

beforeEach(() => {
  localStorage.clear()
})
afterEach(() => {
  vi.restoreAllMocks()
})

describe('the owners of recorded uploads', () => {
  it('notes each owner with a write of that note alone, and writes nothing for a note already held', () => {
    let writes = countWrites()
    for (let n = 0; n < 1000; n++) recordUploadOwner(`t-${n}`, n % 2 ? 'u1' : 'u2')
    // Each write is about one note's size, not the whole book's.
    expect(writes.largest()).toBeLessThan(64)
    expect(writes.bytes()).toBeLessThan(1000 * 64)
    expect([uploadOwner('t-7'), uploadOwner('t-8'), uploadOwner('t-1000')]).toEqual(['u1', 'u2', null])

    vi.restoreAllMocks()
    writes = countWrites()
    for (let n = 0; n < 1000; n++) recordUploadOwner(`t-${n}`, n % 2 ? 'u1' : 'u2')
    expect(writes.count()).toBe(0)

    // Another account, or none known, replaces or removes the note.
    recordUploadOwner('t-7', 'u3')
    recordUploadOwner('t-8', null)
    expect([uploadOwner('t-7'), uploadOwner('t-8')]).toEqual(['u3', null])
  })

  it('has a forgotten note gone from storage when the forget returns', () => {
    recordUploadOwner('task-a', 'u1')
    recordUploadOwner('task-b', 'u1')
    forgetUploadOwner('task-a')
    expect(storedText()).not.toContain('task-a')
    expect(storedText()).toContain('task-b')
    expect(uploadOwner('task-a')).toBeNull()
  })

  it('takes over the notes an earlier version kept in one book, keeping a note made since', async () => {
    vi.resetModules()
    localStorage.setItem(OLD_UPLOAD_OWNERS_KEY, JSON.stringify({ a: 'u1', b: 'u2', c: 7 }))
    const fresh = await import('../src/uploads/owners')
    expect([fresh.uploadOwner('a'), fresh.uploadOwner('b'), fresh.uploadOwner('c')]).toEqual(['u1', 'u2', null])
    expect(localStorage.getItem(OLD_UPLOAD_OWNERS_KEY)).toBeNull()
    fresh.forgetUploadOwner('a')
    expect(fresh.uploadOwner('a')).toBeNull()

    vi.resetModules()
    localStorage.setItem(OLD_UPLOAD_OWNERS_KEY, JSON.stringify({ b: 'u9' }))
    const again = await import('../src/uploads/owners')
    expect(again.uploadOwner('b')).toBe('u2')
  })
})

describe('the move of the old book', () => {
  it('keeps the book until every note is stored: over a storage that refuses writes after some entries, every owner stays known', async () => {
    vi.resetModules()
    const book = Object.fromEntries(Array.from({ length: 10 }, (_, n) => [`t-${n}`, `u${n % 3}`]))
    localStorage.setItem(OLD_UPLOAD_OWNERS_KEY, JSON.stringify(book))
    const setItem = localStorage.setItem.bind(localStorage)
    let room = 4
    const refusing = vi.spyOn(localStorage, 'setItem').mockImplementation((key, value) => {
      if (room-- <= 0) throw new DOMException('full', 'QuotaExceededError')
      setItem(key, value)
    })
    const full = await import('../src/uploads/owners')
    expect(Object.keys(book).map((taskId) => full.uploadOwner(taskId))).toEqual(Object.values(book))
    expect(localStorage.getItem(OLD_UPLOAD_OWNERS_KEY)).toBe(JSON.stringify(book))

    // Room again: a cancelled upload's note leaves the kept book too, and the next start moves the rest.
    refusing.mockRestore()
    full.forgetUploadOwner('t-9')
    expect(full.uploadOwner('t-9')).toBeNull()
    vi.resetModules()
    const next = await import('../src/uploads/owners')
    expect(Object.keys(book).map((taskId) => next.uploadOwner(taskId))).toEqual([...Object.values(book).slice(0, 9), null])
    expect(localStorage.getItem(OLD_UPLOAD_OWNERS_KEY)).toBeNull()
    expect(localStorage.getItem(`${UPLOAD_OWNER_KEY_PREFIX}t-8`)).toBe(book['t-8'])
  })
})

describe('owed aborts', () => {
  it('are read once, then kept: each change writes the list once and nothing is parsed again', () => {
    oweAbort('s-0', 'u1')
    const parse = vi.spyOn(JSON, 'parse')
    const writes = countWrites()
    for (let n = 1; n <= 300; n++) oweAbort(`s-${n}`, n % 3 ? 'u1' : 'u2')
    for (let n = 1; n <= 300; n += 2) abortPaid(`s-${n}`)
    // Owed again to the same account, or paid twice: no change, no write.
    oweAbort('s-2', 'u1')
    abortPaid('s-1')
    expect(writes.to(OWED_ABORTS_KEY)).toBe(300 + 150)
    expect(parse).not.toHaveBeenCalled()
    expect(owedAborts('u2')).toEqual(Array.from({ length: 50 }, (_, n) => `s-${6 * n + 6}`))
    expect(owedAborts('u1')).toHaveLength(1 + 100)
    expect(owedAborts('u1').slice(0, 3)).toEqual(['s-0', 's-2', 's-4'])
  })

  it('follow what is stored when the list was written over or cleared from elsewhere', () => {
    oweAbort('s-1', 'u1')
    localStorage.setItem(OWED_ABORTS_KEY, JSON.stringify([{ sessionId: 's-2', owner: 'u1' }, { sessionId: 7 }]))
    expect(owedAborts('u1')).toEqual(['s-2'])
    localStorage.clear()
    expect(owedAborts('u1')).toEqual([])
    oweAbort('s-3', 'u1')
    expect(JSON.parse(localStorage.getItem(OWED_ABORTS_KEY)!)).toEqual([{ sessionId: 's-3', owner: 'u1' }])
  })
})
