import { io } from 'socket.io-client'
import type { HttpClient } from '../api'
import { createRenewalLimit, type RenewalLimit } from './renewalLimit'

// The realtime channel: a Socket.IO connection to the service's "/files" namespace that
// carries change notices and token-expiry notices.

export const REALTIME_PATH = '/api/realtime'
export const REALTIME_NAMESPACE = '/files'
/** Wait before connecting again when the renewal could not reach the service. */
export const RECONNECT_AFTER_UNAVAILABLE_MS = 5000
export { RENEWAL_INTERVAL_MS } from './renewalLimit'
/** The reconnect backoff of the channel (the library's own for lost connections too). */
export const RECONNECT_DELAY_MS = 500
export const RECONNECT_DELAY_MAX_MS = 5000
const RECONNECT_RANDOMIZATION = 0.5

/** The reconnect wait before attempt `attempt` (from 0): doubling from 500 ms up to 5 s, randomised by half. */
export function reconnectDelay(attempt: number, random: () => number = Math.random): number {
  const base = Math.min(RECONNECT_DELAY_MAX_MS, RECONNECT_DELAY_MS * 2 ** Math.min(attempt, 16))
  const deviation = base * RECONNECT_RANDOMIZATION * (random() * 2 - 1)
  return Math.min(RECONNECT_DELAY_MAX_MS, Math.max(0, Math.round(base + deviation)))
}

export interface RealtimeCallbacks {
  /** Files, trash or shares changed. */
  onChanged(): void
  /** The account itself changed (nickname, quota…). */
  onAccountChanged(): void
  /** Connected again after a loss: whatever was missed must be fetched. */
  onResync(): void
  onConnectionChange(connected: boolean): void
  /** The service refused the session's tokens for good. */
  onSessionInvalid(): void
}

export interface RealtimeChannel {
  close(): void
}

/** Origin of an absolute http(s) address, else the page's own origin. */
export function realtimeOrigin(base: string): string {
  try {
    const url = new URL(base)
    if (url.protocol === 'http:' || url.protocol === 'https:') return url.origin
  } catch {
    // Not absolute: the page's origin.
  }
  return window.location.origin
}

/**
 * Opens the channel to the origin of `realtimeUrl` (else of the API base). The handshake
 * carries the stored access token, read afresh at every connect; a refused token or an
 * "auth:expired" notice renews the tokens through the HTTP client (the same single renewal
 * the requests use) and connects again, within the session's `renewals` limit.
 */
export function connectRealtime(http: HttpClient, callbacks: RealtimeCallbacks, realtimeUrl?: string, renewals: RenewalLimit = createRenewalLimit()): RealtimeChannel {
  const origin = realtimeOrigin(realtimeUrl ?? http.baseUrl)
  let closed = false
  let connectedBefore = false
  let reconnectTimer: ReturnType<typeof setTimeout> | undefined
  // A service that keeps refusing freshly renewed tokens must not get a renewal (each one
  // rotates the refresh token) and a reconnect on every refusal: after a renewal that did not
  // help, the channel waits with its backoff, and renewals stay within the session's limit.
  let renewedSinceConnect = false
  let refusedAttempts = 0
  let renewing = false

  const socket = io(origin + REALTIME_NAMESPACE, {
    path: REALTIME_PATH,
    // Every channel is its own connection: a closed one never shares a manager with its successor.
    forceNew: true,
    transports: ['websocket', 'polling'],
    tryAllTransports: true,
    auth: (send) => send({ token: http.tokens.read()?.accessToken ?? '' }),
    reconnection: true,
    reconnectionDelay: RECONNECT_DELAY_MS,
    reconnectionDelayMax: RECONNECT_DELAY_MAX_MS,
    randomizationFactor: RECONNECT_RANDOMIZATION,
    reconnectionAttempts: Infinity,
    timeout: 20000,
  })

  socket.on('connect', () => {
    renewedSinceConnect = false
    if (connectedBefore) callbacks.onResync()
    connectedBefore = true
    callbacks.onConnectionChange(true)
  })
  socket.on('disconnect', () => callbacks.onConnectionChange(false))
  socket.on('connect_error', (error: Error) => {
    if (error.message === 'unauthorized') void renewAndReconnect()
  })
  socket.on('auth:expired', () => {
    // The service drops a connection whose token ran out right after telling it. Leave first,
    // so the renewal's reconnect cannot race that drop and end up with no connection at all.
    socket.disconnect()
    void renewAndReconnect()
  })
  socket.on('files:changed', (payload: unknown) => {
    const kind = payload && typeof payload === 'object' ? (payload as { kind?: unknown }).kind : undefined
    if (kind === 'account') callbacks.onAccountChanged()
    else callbacks.onChanged()
  })

  function reconnectAfter(delayMs: number): void {
    clearTimeout(reconnectTimer)
    reconnectTimer = setTimeout(() => {
      if (!closed && !socket.connected) socket.connect()
    }, delayMs)
  }

  async function renewAndReconnect(): Promise<void> {
    if (renewing) return
    // Refused again after a renewal: that renewal did not help.
    const unhelped = renewedSinceConnect
    const backoff = () => reconnectDelay(refusedAttempts++)
    if (!renewals.take()) {
      reconnectAfter(backoff())
      return
    }
    renewing = true
    let outcome: Awaited<ReturnType<HttpClient['refresh']>>
    try {
      outcome = await http.refresh()
    } finally {
      renewing = false
    }
    if (closed) return
    if (outcome === 'invalid') {
      callbacks.onSessionInvalid()
      return
    }
    renewedSinceConnect = true
    if (outcome === 'unavailable') reconnectAfter(RECONNECT_AFTER_UNAVAILABLE_MS)
    else if (unhelped) reconnectAfter(backoff())
    else {
      // A first renewal after a good connection: straight back, with a fresh backoff.
      refusedAttempts = 0
      reconnectAfter(0)
    }
  }

  return {
    close() {
      closed = true
      clearTimeout(reconnectTimer)
      socket.disconnect()
    },
  }
}
