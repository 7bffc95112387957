// Who started each recorded upload. The program's own table of pending uploads keeps the
// local path, target folder and request id, but not the account: without this book, the next
// person to sign in on the machine would upload another account's files into their own space.
// It lives beside the session's tokens in the page's local storage and follows the native
// records: written when a run is recorded, dropped when the record is deleted.
//
// Beside it, the upload sessions whose abort is still owed to the service: a dropped upload's
// session keeps its bytes counted against the account's quota until it is aborted, so an abort
// that could not be sent is sent again at the next start, once its account is signed in.

import { readLocal, writeLocal } from '../platform/localStore'

export const UPLOAD_OWNERS_KEY = 'tessaro.uploadOwners'
export const OWED_ABORTS_KEY = 'tessaro.owedUploadAborts'

/** An upload session to abort at the service, and the account it belongs to. */
export interface OwedAbort {
  sessionId: string
  owner: string
}

type OwnerBook = Map<string, string>

function readBook(): OwnerBook {
  const book: OwnerBook = new Map()
  const raw = readLocal(UPLOAD_OWNERS_KEY)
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
  // A full or refused storage leaves the record without an owner: it is then never restored.
  writeLocal(UPLOAD_OWNERS_KEY, book.size === 0 ? null : JSON.stringify(Object.fromEntries(book)))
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

function readOwedAborts(): OwedAbort[] {
  const raw = readLocal(OWED_ABORTS_KEY)
  if (!raw) return []
  try {
    const parsed: unknown = JSON.parse(raw)
    if (!Array.isArray(parsed)) return []
    return parsed.filter((item): item is OwedAbort => !!item && typeof item.sessionId === 'string' && typeof item.owner === 'string')
  } catch {
    return []
  }
}

function writeOwedAborts(list: OwedAbort[]): void {
  // Not kept: the service drops the session when it expires.
  writeLocal(OWED_ABORTS_KEY, list.length === 0 ? null : JSON.stringify(list))
}

/** Notes an abort before it is sent, so that one that never gets through is not forgotten. */
export function oweAbort(sessionId: string, owner: string): void {
  const list = readOwedAborts().filter((item) => item.sessionId !== sessionId)
  writeOwedAborts([...list, { sessionId, owner }])
}

export function abortPaid(sessionId: string): void {
  const list = readOwedAborts()
  const rest = list.filter((item) => item.sessionId !== sessionId)
  if (rest.length !== list.length) writeOwedAborts(rest)
}

/** The session ids whose abort an account is still owed. */
export function owedAborts(owner: string): string[] {
  return readOwedAborts()
    .filter((item) => item.owner === owner)
    .map((item) => item.sessionId)
}
