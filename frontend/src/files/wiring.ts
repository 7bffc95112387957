import type { Session } from '../session'
import type { Transfer, UploadSelection } from '../transfer'
import type { UploadSummary } from '../uploads/summary'
import type { FilesUploads } from './filesView'

/** The upload queue's submission, as the session's queue offers it once it has one. */
interface SubmittingQueue {
  submit(transfer: Transfer, selection: UploadSelection, parentId: string | null): Promise<UploadSummary>
}

const canSubmit = (uploads: unknown): uploads is SubmittingQueue => typeof (uploads as { submit?: unknown } | null)?.submit === 'function'

/** The session's upload queue bound to the page's adapter; null while the session has no queue that submits. */
export function sessionUploads(session: Pick<Session, 'uploads'>, transfer: Transfer): FilesUploads | null {
  const queue = session.uploads
  if (!canSubmit(queue)) return null
  return { submit: (selection, parentId) => queue.submit(transfer, selection, parentId) }
}
