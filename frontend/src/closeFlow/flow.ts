import { reactive, watch } from 'vue'
import { toastManager } from '../components/toast'
import { translate } from '../i18n'
import { invoke, isDesktop, isNotificationPermissionGranted, listen, requestNotificationPermission, sendNotification, WINDOW_EVENTS, type Unlisten } from '../platform'
import { reportError } from '../telemetry/reporter'
import { isCloseAction, readClosePreference, saveClosePreference, type CloseAction } from './preference'

// What closing the window does is decided here, not in the desktop program: while the page
// listens to the window's close request, the program never closes the window by itself.

/** Close requests are ignored this long after a hide to the tray, so one gesture decides once. */
export const HIDE_SETTLE_MS = 250

export interface CloseFlowState {
  /** The close-choice dialog is shown. */
  dialogOpen: boolean
  /** The dialog's "remember my choice" box. */
  remember: boolean
  /** An action chosen in the dialog is being carried out. */
  busy: boolean
  /** A hide to the tray is under way or ended less than 250 ms ago. */
  hiding: boolean
  installed: boolean
}

export const closeFlowState: CloseFlowState = reactive({ dialogOpen: false, remember: true, busy: false, hiding: false, installed: false })

let isLoggedIn: () => boolean = () => false
let activeUploadCount: () => number = () => 0

function showFailure(error: unknown, source: string): void {
  toastManager.add({ status: 'error', title: translate('windowBehavior.failed') })
  reportError(error, { source })
}

function openDialog(): void {
  closeFlowState.remember = true
  closeFlowState.dialogOpen = true
}

/** After hiding to the tray: tells the user by a system notification that uploads go on. */
async function trayNotice(): Promise<void> {
  try {
    const count = activeUploadCount()
    if (!(count > 0)) return
    if (!(await isNotificationPermissionGranted())) {
      if ((await requestNotificationPermission()) !== 'granted') return
    }
    await sendNotification({ title: translate('windowBehavior.trayNoticeTitle'), body: translate('windowBehavior.trayNoticeBody', { count }) })
  } catch (error) {
    reportError(error, { source: 'feature:tray-notice' })
  }
}

/** Carries out "exit" or "tray"; any other value asks in the dialog. Rejects when the command fails. */
export async function performCloseAction(action: unknown): Promise<void> {
  if (!isCloseAction(action)) {
    openDialog()
    return
  }
  if (action === 'tray') closeFlowState.hiding = true
  try {
    if (action === 'tray') {
      await invoke('hide_to_tray')
      void trayNotice()
    } else {
      await invoke('exit_application')
    }
  } finally {
    setTimeout(() => {
      closeFlowState.hiding = false
    }, HIDE_SETTLE_MS)
  }
}

/** A close request of the window (or the title bar's own close button). */
export async function handleCloseRequest(): Promise<void> {
  if (closeFlowState.busy || closeFlowState.hiding) return
  if (!isLoggedIn()) {
    try {
      await performCloseAction('exit')
    } catch (error) {
      showFailure(error, 'feature:window-close-exit')
    }
    return
  }
  try {
    const stored = await readClosePreference()
    if (stored) await performCloseAction(stored)
    else openDialog()
  } catch (error) {
    showFailure(error, 'feature:window-close-preference')
  }
}

/** The dialog's buttons: stores the choice when asked to remember it, then carries it out. */
export async function chooseCloseAction(action: CloseAction): Promise<void> {
  if (closeFlowState.busy) return
  closeFlowState.busy = true
  try {
    if (closeFlowState.remember) {
      try {
        await saveClosePreference(action)
      } catch (error) {
        // The dialog stays open so that the user can choose again.
        showFailure(error, 'feature:window-close-action')
        return
      }
    }
    closeFlowState.dialogOpen = false
    try {
      await performCloseAction(action)
    } catch (error) {
      showFailure(error, 'feature:window-close-action')
    }
  } finally {
    closeFlowState.busy = false
  }
}

/**
 * Takes over the main window's close requests; called once by the application root. Does
 * nothing outside the desktop program or when already installed.
 */
export async function installCloseHandler(loggedIn: () => boolean, uploadCount: () => number): Promise<void> {
  if (!isDesktop() || closeFlowState.installed) return
  closeFlowState.installed = true
  isLoggedIn = loggedIn
  activeUploadCount = uploadCount
  let unlisten: Unlisten
  try {
    unlisten = await listen(WINDOW_EVENTS.closeRequested, () => void handleCloseRequest())
  } catch (error) {
    closeFlowState.installed = false
    throw error
  }
  watch(loggedIn, (signedIn) => {
    if (!signedIn) closeFlowState.dialogOpen = false
  })
  window.addEventListener('pagehide', () => unlisten(), { once: true })
}
