// Entry points of the window close flow. Until the close flow lands, a close request of
// the window is left to the desktop program, which then closes the window itself.

export function installCloseHandler(_isLoggedIn: () => boolean, _activeUploadCount: () => number): Promise<void> {
  return Promise.resolve()
}

/** The title bar's own close button (shown only on a window without native decorations). */
export function handleCloseRequest(): Promise<void> {
  return Promise.resolve()
}
