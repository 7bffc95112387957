// Makes the webview behave like a native window rather than a browser: no page context
// menu outside text fields, no reload/devtools/print/find/zoom shortcuts, no Ctrl+wheel zoom,
// and no dropped file opened in place of the page.

const EDITABLE_INPUT_TYPES = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number'])

/** Whether the native context menu (copy, paste…) makes sense on this target. */
export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false
  if (target instanceof HTMLElement && target.isContentEditable) return true
  if (target instanceof HTMLTextAreaElement) return !target.readOnly && !target.disabled
  if (target instanceof HTMLInputElement) {
    return EDITABLE_INPUT_TYPES.has(target.type.toLowerCase()) && !target.readOnly && !target.disabled
  }
  return false
}

const BLOCKED_WITH_MOD = new Set(['p', 'f', 'g', 's', 'u', 'n', 'd', 'h', 'j', 'o', '=', '+', '-', '_', '0', 'r'])
const BLOCKED_WITH_MOD_SHIFT = new Set(['i', 'j', 'c'])
const BLOCKED_ALONE = new Set(['f5', 'f12', 'f3', 'f7'])

/** Whether a key press would trigger a browser action the window must not have. */
export function isBlockedShortcut(event: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey'>): boolean {
  const key = (event.key ?? '').toLowerCase()
  const mod = event.ctrlKey || event.metaKey
  if (BLOCKED_ALONE.has(key)) return true
  if (!mod) return false
  if (event.shiftKey && BLOCKED_WITH_MOD_SHIFT.has(key)) return true
  return BLOCKED_WITH_MOD.has(key)
}

export function lockDownWebview(target: Window = window): void {
  target.addEventListener(
    'contextmenu',
    (event) => {
      if (!isEditableTarget(event.target)) event.preventDefault()
    },
    { capture: true },
  )
  target.addEventListener(
    'keydown',
    (event) => {
      if (isBlockedShortcut(event)) event.preventDefault()
    },
    { capture: true },
  )
  target.addEventListener(
    'wheel',
    (event) => {
      if (event.ctrlKey) event.preventDefault()
    },
    { capture: true, passive: false },
  )
  // Dropped files reach the pages that take them through the program's own drop events. Left to
  // the webview, a drop would also ask it to open the file in place of the page (a navigation
  // the program refuses): the page takes every drag over it and every drop as handled. A drag
  // entering an element counts as much as one moving over it: the webview weighs whichever came last.
  for (const type of ['dragenter', 'dragover', 'drop']) target.addEventListener(type, (event) => event.preventDefault(), { capture: true })
}
