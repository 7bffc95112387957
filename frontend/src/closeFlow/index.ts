// The window close flow: every close request of the main window is decided by the page.
export { chooseCloseAction, closeFlowState, handleCloseRequest, HIDE_SETTLE_MS, installCloseHandler, performCloseAction, type CloseFlowState } from './flow'
export { isCloseAction, readClosePreference, saveClosePreference, type CloseAction } from './preference'
