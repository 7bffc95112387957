import { isApiError } from '../api/errors'
import { SOURCE_CHANGED, SOURCE_LINK, SOURCE_NOT_FILE } from '../upload'
import { abortsPaid, oweAborts, owedAborts, type OwedAbort } from './owners'

// What a failed upload leaves to do: whether its kept session is still worth resuming, whether
// running the same file again can succeed at all, and the abort of a session it leaves behind.

/**
 * The service has ended the upload's session (aborted, expired, unknown to it) or refuses its
 * request id: resuming it can never succeed, so a retry must open a fresh upload.
 */
export function endsUploadSession(error: unknown): boolean {
  if (!isApiError(error) || error.code === 'PARENT_NOT_FOUND') return false
  return error.code === 'UPLOAD_INIT_SESSION_ENDED' || error.code === 'UPLOAD_INIT_ID_CONFLICT' || error.code === 'UPLOAD_HASH_MISMATCH' || error.status === 404
}

/**
 * The local file is no longer the one the session was opened for: the session is still open
 * at the service but can never be completed, so it is aborted; a retry takes the file afresh.
 */
export function abandonsUploadSession(error: unknown): boolean {
  return isApiError(error) && error.code === SOURCE_CHANGED
}

/** The chosen path cannot be used as it is: it holds no regular file now, or a link is on it. */
export function unusableSource(error: unknown): boolean {
  return isApiError(error) && (error.code === SOURCE_NOT_FILE || error.code === SOURCE_LINK)
}

/**
 * Failures that running the same file into the same folder again cannot mend (an unusable
 * path; the target folder is gone): no retry is offered, and the error's text says what to do.
 */
export function retryCannotFix(error: unknown): boolean {
  return unusableSource(error) || (isApiError(error) && error.code === 'PARENT_NOT_FOUND')
}

/**
 * An abort that got no answer, a failure of the service, or one sent without valid credentials
 * (the session was lost, its tokens are gone): the service never took it, so it is sent again.
 */
function worthRepeating(error: unknown): boolean {
  return !isApiError(error) || error.status === 0 || error.status === 401 || error.status >= 500
}

export interface AbortApi {
  uploads: { abort(sessionId: string): Promise<unknown> }
}

/** A kept upload session to abort, and the account it belongs to (null: nobody to owe it to). */
export interface KeptSession {
  sessionId: string
  owner: string | null
}

/** Sends one abort; true when nothing is left to repeat. */
async function sendAbort(api: AbortApi, sessionId: string): Promise<boolean> {
  try {
    await api.uploads.abort(sessionId)
    return true
  } catch (error) {
    // Any other refusal (the session is already gone or finished) leaves nothing to repeat.
    return !worthRepeating(error)
  }
}

/**
 * Aborts kept upload sessions at the service, so that their bytes stop counting against the
 * account's quota. The aborts are noted as owed before they are sent, all with one write of the
 * owed list, and the paid ones are taken off with one more; one that does not get through stays
 * owed and is sent again at the next start (`payOwedAborts`).
 */
export async function abortUploadSessions(api: AbortApi, sessions: readonly KeptSession[]): Promise<void> {
  oweAborts(sessions.filter((kept): kept is OwedAbort => kept.owner !== null && kept.owner !== ''))
  const paid = await Promise.all(sessions.map(({ sessionId }) => sendAbort(api, sessionId)))
  abortsPaid(sessions.filter((_, at) => paid[at]).map(({ sessionId }) => sessionId))
}

export function abortUploadSession(api: AbortApi, sessionId: string, owner: string | null): Promise<void> {
  return abortUploadSessions(api, [{ sessionId, owner }])
}

/**
 * Sends again, one after the other, the aborts an account is owed from an earlier run or an
 * earlier sign-in; the paid ones leave the list with one write at the end (one sent again after
 * the program ended meanwhile is answered as gone, and leaves then).
 */
export async function payOwedAborts(api: AbortApi, owner: string): Promise<void> {
  const paid: string[] = []
  try {
    for (const sessionId of owedAborts(owner)) if (await sendAbort(api, sessionId)) paid.push(sessionId)
  } finally {
    abortsPaid(paid)
  }
}
