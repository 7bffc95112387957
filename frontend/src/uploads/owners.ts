// Who started each recorded upload. The program's own table of pending uploads keeps the
// local path, target folder and request id, but not the account: without this book, the next
// person to sign in on the machine would upload another account's files into their own space.
// It lives beside the session's tokens in the page's local storage and follows the native
// records: written when a run is recorded, dropped when the record is deleted.

export const UPLOAD_OWNERS_KEY = 'tessaro.uploadOwners'

type OwnerBook = Map<string, string>

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

function readBook(): OwnerBook {
  const book: OwnerBook = new Map()
  const raw = storage()?.getItem(UPLOAD_OWNERS_KEY)
  if (!raw) return book
  try {
    const parsed: unknown = JSON.parse(raw)
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return book
    for (const [taskId, owner] of Object.entries(parsed)) if (typeof owner === 'string') book.set(taskId, owner)
  } catch {
    // An unreadable book holds no owners.
  }
  return book
}

function writeBook(book: OwnerBook): void {
  try {
    const store = storage()
    if (!store) return
    if (book.size === 0) store.removeItem(UPLOAD_OWNERS_KEY)
    else store.setItem(UPLOAD_OWNERS_KEY, JSON.stringify(Object.fromEntries(book)))
  } catch {
    // A full or refused storage leaves the record without an owner: it is then never restored.
  }
}

/** Notes the account a recorded upload belongs to; an unknown account removes any note. */
export function recordUploadOwner(taskId: string, ownerId: string | null): void {
  const book = readBook()
  if (ownerId) book.set(taskId, ownerId)
  else book.delete(taskId)
  writeBook(book)
}

/** The account that started a recorded upload, or null when nobody was noted. */
export function uploadOwner(taskId: string): string | null {
  return readBook().get(taskId) ?? null
}

export function forgetUploadOwner(taskId: string): void {
  const book = readBook()
  if (book.delete(taskId)) writeBook(book)
}
