import { computed, onScopeDispose, readonly, shallowRef, watch, type ComputedRef, type Ref } from 'vue'
import { isDesktop } from '../platform'
import { reportError } from '../telemetry/reporter'
import { cancelUpdateCheck, checkForUpdate, installUpdate, openFallbackDownload, updaterStatus } from './store'

/** How long the home page holds the user so that an update found at start is installed first. */
export const HOME_GATE_WINDOW_MS = 5000

/**
 * What the home page shows of the update gate: "open" lets the user in; "window" is the
 * countdown of the first seconds; the others are full-window panels.
 */
export type HomeGateView = 'open' | 'window' | 'checking' | 'downloading' | 'installing' | 'failed' | 'fallback'

export interface HomeUpdateGate {
  view: Readonly<Ref<HomeGateView>>
  /** The enter button is disabled while the gate is locked. */
  locked: ComputedRef<boolean>
  /** Runs before the user enters the workspace. */
  enter(): Promise<void>
  /** The panels' retry: checks again without waiting. */
  retry(): void
  openFallback(): Promise<void>
  /** Opens the gate for the rest of the page's life. */
  skip(): void
}

// Once skipped, the gate stays open until the page reloads, also on later visits of the home page.
const gateSkipped = shallowRef(false)

const SOURCE = 'feature:home-update-gate'

/** The home page's update gate; its window and timer belong to the calling component. */
export function useHomeUpdateGate(): HomeUpdateGate {
  const inWindow = shallowRef(isDesktop())
  const retrying = shallowRef(false)
  let timer: ReturnType<typeof setTimeout> | undefined
  if (inWindow.value) {
    timer = setTimeout(() => {
      inWindow.value = false
      void cancelUpdateCheck()
    }, HOME_GATE_WINDOW_MS)
  }
  onScopeDispose(() => clearTimeout(timer))

  const view = computed<HomeGateView>(() => {
    const { phase, version } = updaterStatus.value
    if (gateSkipped.value) return 'open'
    if (phase === 'downloading') return 'downloading'
    if (phase === 'installing' || phase === 'readyToInstall') return 'installing'
    if ((phase === 'failed' || phase === 'fallback') && version) return phase
    if (phase === 'checking' && retrying.value) return 'checking'
    if (inWindow.value && (phase === 'idle' || phase === 'checking')) return 'window'
    return 'open'
  })

  watch(
    () => updaterStatus.value.phase,
    (phase) => {
      if (phase !== 'checking') retrying.value = false
      // A ready update is installed at once, mandatory or not, unless the user skipped the gate.
      if (phase === 'readyToInstall' && !gateSkipped.value && updaterStatus.value.phase === 'readyToInstall') {
        installUpdate().catch((error: unknown) => reportError(error, { source: SOURCE }))
      }
    },
    { immediate: true },
  )

  return {
    view: readonly(view),
    locked: computed(() => view.value !== 'open'),
    enter: () => cancelUpdateCheck(),
    retry() {
      retrying.value = true
      checkForUpdate().catch((error: unknown) => reportError(error, { source: SOURCE }))
    },
    openFallback: () => openFallbackDownload(),
    skip() {
      gateSkipped.value = true
    },
  }
}
