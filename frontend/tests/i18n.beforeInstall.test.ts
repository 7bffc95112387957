import { expect, it } from 'vitest'
import { hasMessage, translate } from '../src/i18n'

// A fresh module instance: no catalogue service has been installed in this file.
it('answers with the key and "no message" before the catalogues are installed', () => {
  expect(translate('common.confirm')).toBe('common.confirm')
  expect(hasMessage('common.confirm')).toBe(false)
})
