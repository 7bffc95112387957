import { ApiError } from './errors'

// Work started for a signed-in account (an upload and its folders, preview generation, an
// abort, a download's address renewal) belongs to that account's session. Its requests carry
// the session's own token while the session lasts and are never sent once it has ended: not
// with the next account's token, and not with none.

/** The account session a request is made for. */
export interface AccountSessionRef {
  /** The account's id; null when the service named none. */
  readonly accountId: string | null
  /** True from the moment its sign-out, switch or loss began: nothing of it is sent any more. */
  readonly ended: boolean
}

export const ACCOUNT_LEFT = 'ACCOUNT_LEFT'

/**
 * A request of an account session that has ended, refused before it was sent. Work that meets
 * it stops and leaves its records as they are for the account's next sign-in.
 */
export class AccountLeftError extends ApiError {
  constructor() {
    super(0, 'The account that started this work has signed out', ACCOUNT_LEFT)
  }
}

export function isAccountLeft(error: unknown): error is AccountLeftError {
  return error instanceof ApiError && error.code === ACCOUNT_LEFT
}
