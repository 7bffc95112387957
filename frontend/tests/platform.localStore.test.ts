import { afterEach, describe, expect, it, vi } from 'vitest'
import { localStore, readLocal, writeLocal } from '../src/platform/localStore'
import { hasLegalConsent, storeLegalConsent } from '../src/session/consent'
import { readGate, writeGate } from '../src/connectivity/gate'
import { owedAborts, oweAbort } from '../src/uploads/owners'

afterEach(() => {
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  localStorage.clear()
})

describe('guarded local storage', () => {
  it('reads, writes and removes a key', () => {
    expect(writeLocal('k', 'v')).toBe(true)
    expect(readLocal('k')).toBe('v')
    expect(writeLocal('k', null)).toBe(true)
    expect(readLocal('k')).toBeNull()
    expect(localStorage.getItem('k')).toBeNull()
  })

  // Each way storage fails, and what the page's keepers of state then see: nothing stored, nothing kept, no throw.
  it.each([
    ['missing', () => vi.stubGlobal('localStorage', undefined)],
    [
      'refusing to be reached',
      () =>
        vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
          throw new DOMException('denied', 'SecurityError')
        }),
    ],
    [
      'refusing every read and write',
      () => {
        const refuse = () => {
          throw new DOMException('quota', 'QuotaExceededError')
        }
        vi.stubGlobal('localStorage', { getItem: refuse, setItem: refuse, removeItem: refuse })
      },
    ],
  ])('reads nothing and keeps nothing with storage %s', (name, breakStorage) => {
    localStorage.setItem('k', 'before')
    breakStorage()
    expect(readLocal('k')).toBeNull()
    expect(writeLocal('k', 'v')).toBe(false)
    expect(writeLocal('k', null)).toBe(false)
    expect(() => storeLegalConsent()).not.toThrow()
    expect(hasLegalConsent()).toBe(false)
    expect(() => writeGate({ lastRoundAt: 5 })).not.toThrow()
    expect(readGate()).toEqual({ lastRoundAt: 0, manualCooldownUntil: 0 })
    expect(() => oweAbort('s1', 'u1')).not.toThrow()
    expect(owedAborts('u1')).toEqual([])
    if (name === 'missing') expect(localStore()).toBeNull()
  })
})
