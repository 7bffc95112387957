// Who started each recorded upload. The program's own table of pending uploads keeps the
// local path, target folder and request id, but not the account: without these notes, the next
// person to sign in on the machine would upload another account's files into their own space.
// They live beside the session's tokens in the page's local storage and follow the native
// records: noted when a run is recorded, dropped when the upload is cancelled or its record deleted.
//
// Beside them, the upload sessions whose abort is still owed to the service: a dropped upload's
// session keeps its bytes counted against the account's quota until it is aborted, so an abort
// that could not be sent is sent again at the next start, once its account is signed in.

import { readLocal, writeLocal } from '../platform/localStore'

/** Each upload's note is an entry of its own: this prefix followed by the task id, its value the account. */
export const UPLOAD_OWNER_KEY_PREFIX = 'tessaro.uploadOwner.'
/** Where earlier versions kept every note in one text; moved to entries of their own at the first use. */
export const OLD_UPLOAD_OWNERS_KEY = 'tessaro.uploadOwners'
export const OWED_ABORTS_KEY = 'tessaro.owedUploadAborts'

/** An upload session to abort at the service, and the account it belongs to. */
export interface OwedAbort {
  sessionId: string
  owner: string
}

// One entry per upload, so that noting or forgetting one writes that note alone. A folder of
// 10,000 files notes 10,000 owners and forgets one with each stored file, and a restore notes
// every record again: with the notes in one text, each of those rewrote the whole text. And a
// note must be gone from storage as soon as its upload is cancelled or stored, before the
// program ends: the program's record of it may still be pending then, and a pending record with
// its owner's note is uploaded again at the next start.
const ownerKey = (taskId: string) => UPLOAD_OWNER_KEY_PREFIX + taskId

let oldBookChecked = false
// The old book while some of its notes could not be stored as entries of their own: it stays in
// storage and is read beside them, and the move is tried again at the next start.
let oldBook: Map<string, string> | null = null

function readOldBook(raw: string): Map<string, string> {
  const book = new Map<string, string>()
  try {
    const parsed: unknown = JSON.parse(raw)
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [taskId, owner] of Object.entries(parsed)) if (typeof owner === 'string') book.set(taskId, owner)
    }
  } catch {
    // An unreadable book holds no owners.
  }
  return book
}

function moveOldBook(): void {
  if (oldBookChecked) return
  oldBookChecked = true
  const raw = readLocal(OLD_UPLOAD_OWNERS_KEY)
  if (raw === null) return
  const book = readOldBook(raw)
  let allStored = true
  for (const [taskId, owner] of book) {
    // A note made since the book was last written wins over the book's.
    if (readLocal(ownerKey(taskId)) === null && !writeLocal(ownerKey(taskId), owner)) allStored = false
  }
  // A note that cannot be stored (storage full) would leave its upload without an owner, never
  // restored: the book goes only once every note is stored.
  if (allStored) writeLocal(OLD_UPLOAD_OWNERS_KEY, null)
  else oldBook = book
}

/** Drops a note from an old book that could not be moved whole (rewritten without it). */
function forgetInOldBook(taskId: string): void {
  if (!oldBook?.delete(taskId)) return
  writeLocal(OLD_UPLOAD_OWNERS_KEY, JSON.stringify(Object.fromEntries(oldBook)))
}

/** Notes the account a recorded upload belongs to; an unknown account removes any note. */
export function recordUploadOwner(taskId: string, ownerId: string | null): void {
  moveOldBook()
  if (oldBook?.has(taskId) && oldBook.get(taskId) !== ownerId) forgetInOldBook(taskId)
  // A note already held (a retry, a restored upload) is not written again.
  if (readLocal(ownerKey(taskId)) === ownerId) return
  // A full or refused storage leaves the record without an owner: it is then never restored.
  writeLocal(ownerKey(taskId), ownerId || null)
}

/** The account that started a recorded upload, or null when nobody was noted. */
export function uploadOwner(taskId: string): string | null {
  moveOldBook()
  return readLocal(ownerKey(taskId)) ?? oldBook?.get(taskId) ?? null
}

/** Drops an upload's note; gone from storage when this returns. */
export function forgetUploadOwner(taskId: string): void {
  moveOldBook()
  forgetInOldBook(taskId)
  if (readLocal(ownerKey(taskId)) !== null) writeLocal(ownerKey(taskId), null)
}

// The owed aborts are one list, kept in memory as long as the stored text is the one it was read
// from or written as (the same text, so the check costs no parse), and written once per change.
let kept: { raw: string | null; list: Map<string, string> } | null = null

function parseOwedAborts(raw: string | null): Map<string, string> {
  const list = new Map<string, string>()
  if (!raw) return list
  try {
    const parsed: unknown = JSON.parse(raw)
    if (!Array.isArray(parsed)) return list
    for (const item of parsed as Array<Partial<OwedAbort> | null>) {
      if (item && typeof item.sessionId === 'string' && typeof item.owner === 'string') list.set(item.sessionId, item.owner)
    }
  } catch {
    // An unreadable list owes nothing.
  }
  return list
}

function owedList(): Map<string, string> {
  const raw = readLocal(OWED_ABORTS_KEY)
  // Written over from elsewhere (or cleared): what is stored wins.
  if (!kept || kept.raw !== raw) kept = { raw, list: parseOwedAborts(raw) }
  return kept.list
}

function writeOwedAborts(): void {
  if (!kept) return
  const entries = [...kept.list].map(([sessionId, owner]) => ({ sessionId, owner }))
  const raw = entries.length === 0 ? null : JSON.stringify(entries)
  // Not kept by storage: nothing is remembered that is not stored (the service drops the session when it expires).
  if (writeLocal(OWED_ABORTS_KEY, raw)) kept.raw = raw
  else kept = null
}

/** Notes an abort before it is sent, so that one that never gets through is not forgotten. */
export function oweAbort(sessionId: string, owner: string): void {
  oweAborts([{ sessionId, owner }])
}

/** Notes several aborts with one write of the list (a bulk dismissal stays linear). */
export function oweAborts(owed: Iterable<OwedAbort>): void {
  const list = owedList()
  let changed = false
  for (const { sessionId, owner } of owed) {
    if (list.get(sessionId) === owner) continue
    // Noted again, it moves to the end, as the latest.
    list.delete(sessionId)
    list.set(sessionId, owner)
    changed = true
  }
  if (changed) writeOwedAborts()
}

export function abortPaid(sessionId: string): void {
  abortsPaid([sessionId])
}

/** Drops several paid aborts with one write of the list. */
export function abortsPaid(sessionIds: Iterable<string>): void {
  const list = owedList()
  let changed = false
  for (const sessionId of sessionIds) if (list.delete(sessionId)) changed = true
  if (changed) writeOwedAborts()
}

/** The session ids whose abort an account is still owed, oldest first. */
export function owedAborts(owner: string): string[] {
  return [...owedList()].filter(([, owedTo]) => owedTo === owner).map(([sessionId]) => sessionId)
}
