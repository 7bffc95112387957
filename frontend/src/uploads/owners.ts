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

/** A forgotten owner waits this long for other changes before the book is written. */
export const OWNER_FORGET_WRITE_DELAY_MS = 1000

function parseBook(raw: string | null): OwnerBook {
  const book: OwnerBook = new Map()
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

// A folder upload notes thousands of owners at once and forgets one with every stored file:
// reading and writing the whole book each time cost time (and storage traffic) in the square
// of the number of files. The book is kept in memory as long as the stored text is the one it
// was read from or written as; a new owner is written at the end of the current task (before
// the program is told about the record, which happens later), a forgotten one within a second.
let kept: { raw: string | null; book: OwnerBook } | null = null
let writeQueued = false
let forgetTimer: ReturnType<typeof setTimeout> | undefined

function book(): OwnerBook {
  const raw = readLocal(UPLOAD_OWNERS_KEY)
  // Written over from elsewhere (or cleared): what is stored wins.
  if (!kept || kept.raw !== raw) kept = { raw, book: parseBook(raw) }
  return kept.book
}

function writeBook(): void {
  writeQueued = false
  if (forgetTimer !== undefined) clearTimeout(forgetTimer)
  forgetTimer = undefined
  if (!kept) return
  const raw = kept.book.size === 0 ? null : JSON.stringify(Object.fromEntries(kept.book))
  // A full or refused storage leaves the record without an owner: it is then never restored.
  if (writeLocal(UPLOAD_OWNERS_KEY, raw)) kept.raw = raw
  else kept = null
}

function writeSoon(): void {
  if (writeQueued) return
  writeQueued = true
  queueMicrotask(writeBook)
}

/** Notes the account a recorded upload belongs to; an unknown account removes any note. */
export function recordUploadOwner(taskId: string, ownerId: string | null): void {
  const owners = book()
  if (ownerId) owners.set(taskId, ownerId)
  else owners.delete(taskId)
  writeSoon()
}

/** The account that started a recorded upload, or null when nobody was noted. */
export function uploadOwner(taskId: string): string | null {
  return book().get(taskId) ?? null
}

export function forgetUploadOwner(taskId: string): void {
  if (!book().delete(taskId)) return
  // A note left behind a settled record is never read: it may wait for other changes.
  if (!writeQueued && forgetTimer === undefined) forgetTimer = setTimeout(writeBook, OWNER_FORGET_WRITE_DELAY_MS)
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
