import { afterEach, describe, expect, it } from 'vitest'
import { createTokenStore } from '../src/api'

afterEach(() => localStorage.clear())

describe('token store', () => {
  it('keeps both tokens under ts.access and ts.refresh and removes them together', () => {
    const store = createTokenStore()
    store.write({ accessToken: 'A', refreshToken: 'R' })
    expect([localStorage.getItem('ts.access'), localStorage.getItem('ts.refresh')]).toEqual(['A', 'R'])
    expect(store.read()).toEqual({ accessToken: 'A', refreshToken: 'R', expiresIn: 0 })
    store.write(null)
    expect([localStorage.getItem('ts.access'), localStorage.getItem('ts.refresh')]).toEqual([null, null])
    expect(store.read()).toBeUndefined()
  })

  it.each([
    ['the access token removed', 'ts.access', null],
    ['the refresh token removed', 'ts.refresh', null],
    ['an empty access token', 'ts.access', ''],
  ])('reads nothing with %s', (_name, key, value) => {
    const store = createTokenStore()
    store.write({ accessToken: 'A', refreshToken: 'R' })
    if (value === null) localStorage.removeItem(key)
    else localStorage.setItem(key, value)
    expect(store.read()).toBeUndefined()
  })

  it('uses another prefix when given one', () => {
    createTokenStore('other').write({ accessToken: 'A', refreshToken: 'R' })
    expect(localStorage.getItem('other.access')).toBe('A')
    expect(createTokenStore().read()).toBeUndefined()
  })
})
