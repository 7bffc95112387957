// The session's limit on the token renewals its realtime channels ask for. A service that keeps
// refusing freshly renewed tokens must not get a renewal (each one rotates the refresh token)
// whenever a page opens its channel: the limit is the session's, not one channel's.

/** At most one token renewal per this span for all of a session's channels. */
export const RENEWAL_INTERVAL_MS = 30_000

export interface RenewalLimit {
  /** True, and counted, when a renewal may start now; false within the span of the last one. */
  take(): boolean
}

export function createRenewalLimit(intervalMs = RENEWAL_INTERVAL_MS): RenewalLimit {
  let lastRenewalAt = -Infinity
  return {
    take() {
      const now = Date.now()
      if (now - lastRenewalAt < intervalMs) return false
      lastRenewalAt = now
      return true
    },
  }
}
