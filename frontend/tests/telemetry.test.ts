import { afterEach, describe, expect, it } from 'vitest'
import { userIdFromToken } from '../src/telemetry/reporter'

function base64url(value: string) {
  return btoa(String.fromCharCode(...new TextEncoder().encode(value)))
    .replace(/\+/g, '-')
    .replace(/\//g, '_')
    .replace(/=+$/, '')
}

afterEach(() => localStorage.clear())

describe('userIdFromToken', () => {
  it.each([
    [`h.${base64url(JSON.stringify({ sub: 'user-é-1' }))}.s`, 'user-é-1'],
    [`h.${base64url(JSON.stringify({ sub: 42 }))}.s`, null],
    ['h.not-json.s', null],
    ['nodots', null],
  ])('%s → %s', (token, expected) => {
    localStorage.setItem('ts.access', token)
    expect(userIdFromToken()).toBe(expected)
  })

  it('is null without a stored token', () => {
    expect(userIdFromToken()).toBeNull()
  })
})
