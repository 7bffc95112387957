// Consent to the legal agreements, given in the sign-in dialog and kept on this computer.

export const LEGAL_CONSENT_KEY = 'ts-legal-consent'
/** The version of the agreements in force; consent to any other version does not count. */
export const LEGAL_CONSENT_VERSION = '2026-11-04'

export function hasLegalConsent(): boolean {
  try {
    return localStorage.getItem(LEGAL_CONSENT_KEY) === LEGAL_CONSENT_VERSION
  } catch {
    return false
  }
}

export function storeLegalConsent(): void {
  try {
    localStorage.setItem(LEGAL_CONSENT_KEY, LEGAL_CONSENT_VERSION)
  } catch {
    // Without storage the dialog asks again next time.
  }
}
