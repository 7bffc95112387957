// The session: the service API, the signed-in user and quota, the sign-in prompt, file-change
// listeners and the realtime channel that feeds them.
export {
  createSession,
  useSession,
  emptyQuota,
  SESSION_KEY,
  POLL_INTERVAL_MS,
  CATCH_UP_THROTTLE_MS,
  RESTORE_RETRY_DELAYS_MS,
  type AccountSession,
  type AuthPrompt,
  type ExternalAuth,
  type Session,
  type SessionOptions,
  type SessionUploads,
  type UploadsContext,
  type SignInTokens,
} from './session'
// The channel's module is loaded when the first channel opens (lazyRealtime.ts): only its types here.
export type { RealtimeCallbacks, RealtimeChannel } from './realtime'
export { PAGE_ACCOUNT_KEY, usePageAccount } from './accountPage'
export { default as TsAccountPage } from './TsAccountPage.vue'
export { LEGAL_CONSENT_KEY, LEGAL_CONSENT_VERSION, hasLegalConsent, storeLegalConsent } from './consent'
