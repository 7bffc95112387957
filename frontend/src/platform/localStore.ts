// The page's local storage. It may be missing (outside a page) or refuse access (storage
// disabled, quota reached): every access here is guarded, and a failure reads as nothing
// stored, or as a write that was not kept.

/** Local storage, or null where there is none (or reaching it throws). */
export function localStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

/** The text stored under `key`, or null when there is none or storage cannot be read. */
export function readLocal(key: string): string | null {
  try {
    return localStore()?.getItem(key) ?? null
  } catch {
    return null
  }
}

/** Stores `value` under `key` (null removes the key); false when storage did not take it. */
export function writeLocal(key: string, value: string | null): boolean {
  try {
    const store = localStore()
    if (!store) return false
    if (value === null) store.removeItem(key)
    else store.setItem(key, value)
    return true
  } catch {
    return false
  }
}
