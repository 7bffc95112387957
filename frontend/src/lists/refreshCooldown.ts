import { computed, getCurrentScope, onScopeDispose, readonly, shallowRef } from 'vue'

/**
 * The pause after a manual refresh: `start` answers false while it runs, otherwise starts
 * counting `seconds` down by one per second and answers true.
 * @param seconds length of the pause; default 5
 */
export function useRefreshCooldown(seconds = 5) {
  const left = shallowRef(0)
  let timer: ReturnType<typeof setInterval> | undefined

  function stop() {
    if (timer !== undefined) clearInterval(timer)
    timer = undefined
  }

  function start(): boolean {
    if (left.value > 0) return false
    stop()
    left.value = seconds
    timer = setInterval(() => {
      left.value -= 1
      if (left.value <= 0) {
        left.value = 0
        stop()
      }
    }, 1000)
    return true
  }

  if (getCurrentScope()) onScopeDispose(stop)

  return { seconds: readonly(left), refreshing: computed(() => left.value > 0), start }
}
