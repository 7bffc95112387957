// Entry point of the updater store. Checking, downloading and installing updates arrive
// with the updater work; the bootstrap already calls this once with the edition's
// service address and id.
import { computed, readonly, shallowRef, type ComputedRef, type Ref } from 'vue'
import { appVersion, isDesktop } from '../platform'

/** The running program's version as the desktop program reports it; empty until read (or outside it). */
const version = shallowRef('')
export const currentAppVersion: Readonly<Ref<string>> = readonly(version)

export function startUpdater(_apiBase: string, _edition: string): void {
  if (!isDesktop()) return
  appVersion()
    .then((text) => (version.value = text))
    .catch(() => {
      // The workspace then shows no version.
    })
}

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
}

/**
 * The home page's update gate. The gate's rules come with the updater store; until then
 * no update can be found, so nothing ever holds the user on the home page.
 */
export function useHomeUpdateGate(): HomeUpdateGate {
  const view = shallowRef<HomeGateView>('open')
  return { view: readonly(view), locked: computed(() => view.value !== 'open'), enter: async () => {} }
}
