import { io } from 'socket.io-client'
import type { HttpClient } from '../api'

// The realtime channel: a Socket.IO connection to the service's "/files" namespace that
// carries change notices and token-expiry notices.

export const REALTIME_PATH = '/api/realtime'
export const REALTIME_NAMESPACE = '/files'
/** Wait before connecting again when the renewal could not reach the service. */
export const RECONNECT_AFTER_UNAVAILABLE_MS = 5000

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
 * the requests use) and connects again.
 */
export function connectRealtime(http: HttpClient, callbacks: RealtimeCallbacks, realtimeUrl?: string): RealtimeChannel {
  const origin = realtimeOrigin(realtimeUrl ?? http.baseUrl)
  let closed = false
  let connectedBefore = false
  let reconnectTimer: ReturnType<typeof setTimeout> | undefined

  const socket = io(origin + REALTIME_NAMESPACE, {
    path: REALTIME_PATH,
    // Every channel is its own connection: a closed one never shares a manager with its successor.
    forceNew: true,
    transports: ['websocket', 'polling'],
    tryAllTransports: true,
    auth: (send) => send({ token: http.tokens.read()?.accessToken ?? '' }),
    reconnection: true,
    reconnectionDelay: 500,
    reconnectionDelayMax: 5000,
    randomizationFactor: 0.5,
    reconnectionAttempts: Infinity,
    timeout: 20000,
  })

  socket.on('connect', () => {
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

  async function renewAndReconnect(): Promise<void> {
    const outcome = await http.refresh()
    if (closed) return
    if (outcome === 'invalid') {
      callbacks.onSessionInvalid()
      return
    }
    clearTimeout(reconnectTimer)
    reconnectTimer = setTimeout(
      () => {
        if (!closed && !socket.connected) socket.connect()
      },
      outcome === 'success' ? 0 : RECONNECT_AFTER_UNAVAILABLE_MS,
    )
  }

  return {
    close() {
      closed = true
      clearTimeout(reconnectTimer)
      socket.disconnect()
    },
  }
}
