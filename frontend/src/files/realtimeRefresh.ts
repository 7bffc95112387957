import { getCurrentScope, onScopeDispose } from 'vue'
import { useSession, type Session } from '../session'

/** Quiet time after the last change notice before the page reloads, ms. */
export const REALTIME_REFRESH_DEBOUNCE_MS = 250

/**
 * Calls `callback` once a burst of file-change notices of the session (the realtime channel, or
 * its poll) has settled: 250 ms after the last one. Leaving the scope unsubscribes and drops a
 * pending call.
 */
export function useFilesRealtimeRefresh(callback: () => void, session: Pick<Session, 'onFilesChanged'> = useSession()): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined
  const unsubscribe = session.onFilesChanged(() => {
    if (timer !== undefined) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = undefined
      callback()
    }, REALTIME_REFRESH_DEBOUNCE_MS)
  })
  const stop = () => {
    unsubscribe()
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }
  if (getCurrentScope()) onScopeDispose(stop)
  return stop
}
