import { readLocal, writeLocal } from '../platform/localStore'
import { isSupportedLocale, type Locale } from './locales'

export const LOCALE_STORAGE_KEY = 'ts.locale'
export const LOCALE_COOKIE = 'ts_locale'
const COOKIE_MAX_AGE_SECONDS = 31536000

// Either store may be missing (outside a page) or refuse access (storage disabled):
// such a source is skipped.
function cookieText(): string | undefined {
  try {
    return typeof document === 'undefined' ? undefined : document.cookie
  } catch {
    return undefined
  }
}

/** The language the user chose before: local storage first, then the cookie. */
export function readSavedLocale(): Locale | undefined {
  const stored = readLocal(LOCALE_STORAGE_KEY)
  if (isSupportedLocale(stored)) return stored
  return localeFromCookie(cookieText())
}

/** The `ts_locale` value of a cookie header, when it names a supported language. */
export function localeFromCookie(cookies: string | undefined): Locale | undefined {
  if (!cookies) return undefined
  for (const part of cookies.split(';')) {
    const [name, ...rest] = part.trim().split('=')
    if (name !== LOCALE_COOKIE) continue
    // Only the first cookie of that name counts, valid or not.
    try {
      const value = decodeURIComponent(rest.join('='))
      return isSupportedLocale(value) ? value : undefined
    } catch {
      return undefined
    }
  }
  return undefined
}

export function saveLocale(code: Locale): void {
  // Storage refused (quota, privacy mode): the cookie below still keeps the choice.
  writeLocal(LOCALE_STORAGE_KEY, code)
  try {
    if (typeof document !== 'undefined') {
      document.cookie = `${LOCALE_COOKIE}=${encodeURIComponent(code)}; path=/; max-age=${COOKIE_MAX_AGE_SECONDS}; SameSite=Lax`
    }
  } catch {
    // Cookies unavailable on this origin: local storage already holds the choice.
  }
}
