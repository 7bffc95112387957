// Consent to the legal agreements, given in the sign-in dialog and kept on this computer.

import { readLocal, writeLocal } from '../platform/localStore'

export const LEGAL_CONSENT_KEY = 'ts-legal-consent'
/** The version of the agreements in force; consent to any other version does not count. */
export const LEGAL_CONSENT_VERSION = '2026-11-04'

export function hasLegalConsent(): boolean {
  return readLocal(LEGAL_CONSENT_KEY) === LEGAL_CONSENT_VERSION
}

export function storeLegalConsent(): void {
  // Without storage the dialog asks again next time.
  writeLocal(LEGAL_CONSENT_KEY, LEGAL_CONSENT_VERSION)
}
