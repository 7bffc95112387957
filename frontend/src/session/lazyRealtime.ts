import type { HttpClient } from '../api'
import type { RealtimeCallbacks, RealtimeChannel } from './realtime'
import type { RenewalLimit } from './renewalLimit'

/**
 * `connectRealtime` with the channel's module, and the Socket.IO client in it, loaded when the
 * first channel opens: a start without a signed-in user never loads them, and a start with one
 * paints its first page before they arrive. The channel is handed out at once; one closed
 * before the module arrived never connects. A module that cannot load leaves the channel down
 * (the session then polls) and surfaces as an unhandled rejection for the error reporter.
 */
export function connectRealtimeWhenLoaded(http: HttpClient, callbacks: RealtimeCallbacks, realtimeUrl?: string, renewals?: RenewalLimit): RealtimeChannel {
  let closed = false
  let channel: RealtimeChannel | undefined
  void import('./realtime').then(({ connectRealtime }) => {
    if (!closed) channel = connectRealtime(http, callbacks, realtimeUrl, renewals)
  })
  return {
    close() {
      closed = true
      channel?.close()
    },
  }
}
