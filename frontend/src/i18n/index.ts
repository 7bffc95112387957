import { createI18n, useI18n, type I18n } from 'vue-i18n'
import type { WritableComputedRef } from 'vue'
import zhCN from './messages/zh-CN'
import en from './messages/en'
import { FALLBACK_LOCALE, isSupportedLocale, type Locale } from './locales'
import { saveLocale } from './savedLocale'

export { SUPPORTED_LOCALES, FALLBACK_LOCALE, isSupportedLocale, type Locale } from './locales'
export { readSavedLocale, saveLocale, localeFromCookie, LOCALE_STORAGE_KEY, LOCALE_COOKIE } from './savedLocale'
export { formatBytes, formatDateTime, percentOf } from './format'

export const MESSAGES = { 'zh-CN': zhCN, en } as const

export type TranslateParams = Record<string, unknown>

// eslint-disable-next-line @typescript-eslint/no-empty-object-type -- vue-i18n's own type for "no date or number formats"
type AppI18n = I18n<typeof MESSAGES, {}, {}, Locale, false>

let installed: AppI18n | undefined

/** Creates the catalogue service; its global translator also serves `translate` and `hasMessage`. */
export function installI18n(locale: Locale): AppI18n {
  const i18n = createI18n({
    legacy: false,
    locale,
    fallbackLocale: FALLBACK_LOCALE,
    messages: MESSAGES,
    missingWarn: false,
    fallbackWarn: false,
  }) as unknown as AppI18n
  installed = i18n
  return i18n
}

/** Translation for code outside components; the key itself before `installI18n` ran. */
export function translate(key: string, params: TranslateParams = {}): string {
  if (!installed) return key
  return installed.global.t(key, params)
}

export function hasMessage(key: string): boolean {
  if (!installed) return false
  const global = installed.global
  return global.te(key) || global.te(key, FALLBACK_LOCALE)
}

/** The active language of the installed service, reactive; undefined before `installI18n` ran. */
export function activeLocale(): Locale | undefined {
  return installed?.global.locale.value
}

function setActiveLocale(code: Locale): void {
  if (installed) installed.global.locale.value = code
  saveLocale(code)
}

/** For components: translation, key test, the active language and switching it (saved at once). */
export function useLocale() {
  const { t, te, locale } = useI18n({ useScope: 'global' })
  return {
    t: (key: string, params: TranslateParams = {}) => t(key, params),
    te: (key: string) => te(key),
    locale: locale as WritableComputedRef<Locale>,
    setLocale(code: Locale) {
      if (!isSupportedLocale(code)) return
      setActiveLocale(code)
    },
  }
}
