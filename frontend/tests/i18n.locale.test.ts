import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { localeFromCookie, readSavedLocale, saveLocale } from '../src/i18n'

function clearCookies() {
  for (const part of document.cookie.split(';')) {
    const name = part.split('=')[0].trim()
    if (name) document.cookie = `${name}=; path=/; max-age=0`
  }
}

beforeEach(() => {
  localStorage.clear()
  clearCookies()
})
afterEach(() => vi.restoreAllMocks())

describe('readSavedLocale', () => {
  it.each([
    { stored: null, cookie: '', expected: undefined, note: 'nothing stored' },
    { stored: 'en', cookie: '', expected: 'en', note: 'local storage' },
    { stored: 'zh-CN', cookie: 'ts_locale=en', expected: 'zh-CN', note: 'local storage wins over the cookie' },
    { stored: 'fr', cookie: 'ts_locale=en', expected: 'en', note: 'unsupported stored value: the cookie decides' },
    { stored: 'fr', cookie: '', expected: undefined, note: 'unsupported stored value and no cookie' },
    { stored: null, cookie: 'ts_locale=zh-CN', expected: 'zh-CN', note: 'cookie only' },
  ])('$note', ({ stored, cookie, expected }) => {
    if (stored !== null) localStorage.setItem('ts.locale', stored)
    if (cookie) document.cookie = `${cookie}; path=/`
    expect(readSavedLocale()).toBe(expected)
  })

  it('skips local storage that refuses access', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    document.cookie = 'ts_locale=en; path=/'
    expect(readSavedLocale()).toBe('en')
  })
})

describe('localeFromCookie', () => {
  it.each([
    ['a=1; ts_locale=en; b=2', 'en'],
    ['  ts_locale=zh-CN  ', 'zh-CN'],
    ['ts_locale=zh%2DCN', 'zh-CN'],
    ['ts_locale=fr; ts_locale=en', undefined], // only the first cookie of that name counts
    ['ts_locale=%E0%A4%A', undefined], // cannot be decoded
    ['ts_locale=en=x', undefined], // the rest after the first "=" is the value
    ['xts_locale=en', undefined],
    ['', undefined],
  ])('%j gives %s', (cookies, expected) => {
    expect(localeFromCookie(cookies)).toBe(expected)
  })
})

describe('saveLocale', () => {
  it('writes local storage and a year-long cookie, read back on the next start', () => {
    const cookieWrites: string[] = []
    let proto: object | null = Object.getPrototypeOf(document)
    let descriptor: PropertyDescriptor | undefined
    while (proto && !(descriptor = Object.getOwnPropertyDescriptor(proto, 'cookie'))) proto = Object.getPrototypeOf(proto)
    Object.defineProperty(document, 'cookie', {
      configurable: true,
      get: () => descriptor!.get!.call(document),
      set: (value: string) => {
        cookieWrites.push(value)
        descriptor!.set!.call(document, value)
      },
    })
    try {
      saveLocale('en')
    } finally {
      delete (document as { cookie?: string }).cookie
    }
    expect(localStorage.getItem('ts.locale')).toBe('en')
    expect(cookieWrites).toEqual(['ts_locale=en; path=/; max-age=31536000; SameSite=Lax'])
    localStorage.clear()
    expect(readSavedLocale()).toBe('en')
  })

  it('still writes the cookie when local storage refuses', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError')
    })
    saveLocale('en')
    expect(localeFromCookie(document.cookie)).toBe('en')
  })
})
