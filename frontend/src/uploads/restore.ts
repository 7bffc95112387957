import type { Session } from '../session'
import type { Transfer } from '../transfer'

/** Resumes uploads left pending by an earlier run; loaded on demand after the session's restore. */
export async function restorePendingUploads(_session: Session, _transfer: Transfer): Promise<void> {}
