import { hasMessage, translate } from '../i18n'

/** Turns any failure into a display text (coded failures use the catalogue's "apiError." texts). */
export function useErrorText(): (failure: unknown) => string {
  return errorText
}

export function errorText(failure: unknown): string {
  if (typeof failure === 'string' && failure !== '') return failure
  if (failure && typeof failure === 'object') {
    const { code, params, message } = failure as { code?: unknown; params?: unknown; message?: unknown }
    if (typeof code === 'string' && code !== '' && hasMessage(`apiError.${code}`)) {
      return translate(`apiError.${code}`, params && typeof params === 'object' ? (params as Record<string, unknown>) : {})
    }
    if (typeof message === 'string' && message !== '') return message
  }
  return translate('common.error')
}
