/** Dialogs and the toast region render into the application root when it exists, else the body. */
export function portalTarget(): string {
  return typeof document !== 'undefined' && document.getElementById('app') ? '#app' : 'body'
}
