// Typed access to the desktop program: own commands, events, and the framework services
// the page's permission set allows (window, app version, dialogs, shell, notifications).
export {
  bridge,
  convertFileSrc,
  DesktopUnavailableError,
  invoke,
  isDesktop,
  listen,
  mediaAssetSrc,
  type BridgeEvent,
  type InvokeArgs,
  type InvokeOptions,
  type TessaroBridge,
  type Unlisten,
} from './bridge'
export { appWindow, WINDOW_EVENTS } from './window'
export { appVersion } from './app'
export { openDialog, saveDialog, messageDialog, type DialogFilter, type OpenDialogOptions, type SaveDialogOptions } from './dialog'
export { openExternal } from './shell'
export { isNotificationPermissionGranted, requestNotificationPermission, sendNotification } from './notification'
