/** The browser's view of the network, as the retry loop asks it before every attempt. */
export interface NetworkMonitor {
  isOffline(): boolean
  /** Ends at the "online" event or after `maxWaitMs`; rejects with the signal's reason when it fires. */
  waitForOnline(signal: AbortSignal): Promise<void>
}

export const OFFLINE_WAIT_MS = 15_000

export function createNetworkMonitor(options: { maxWaitMs?: number } = {}): NetworkMonitor {
  const { maxWaitMs = OFFLINE_WAIT_MS } = options
  const browser = typeof window === 'undefined' ? undefined : window
  return {
    isOffline() {
      return browser !== undefined && browser.navigator.onLine === false
    },
    waitForOnline(signal) {
      if (!browser) return Promise.resolve()
      if (signal.aborted) return Promise.reject(signal.reason)
      return new Promise<void>((resolve, reject) => {
        const done = () => {
          clearTimeout(timer)
          browser.removeEventListener('online', onOnline)
          signal.removeEventListener('abort', onAbort)
        }
        const onOnline = () => {
          done()
          resolve()
        }
        const onAbort = () => {
          done()
          reject(signal.reason)
        }
        // The attempt is made anyway when the browser never says it is back.
        const timer = setTimeout(onOnline, maxWaitMs)
        browser.addEventListener('online', onOnline)
        signal.addEventListener('abort', onAbort)
      })
    },
  }
}
