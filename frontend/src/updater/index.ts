// The updater store and its views: the native updater's status mirrored for the page, and
// the operations behind the update banner, the quick check and the home page's gate.
export {
  cancelUpdateCheck,
  checkForUpdate,
  currentAppVersion,
  INITIAL_UPDATER_STATUS,
  installUpdate,
  isUpdaterBusy,
  openFallbackDownload,
  postponeUpdate,
  skipUpdateVersion,
  startUpdater,
  UPDATER_STATE_EVENT,
  updaterStatus,
  type UpdaterPhase,
  type UpdaterStatus,
} from './store'
export { HOME_GATE_WINDOW_MS, useHomeUpdateGate, type HomeGateView, type HomeUpdateGate } from './homeGate'
