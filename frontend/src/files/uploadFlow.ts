import { isAccountLeft } from '../api/account'
import type { Toast } from '../components/toast'
import { validateUploadSelection } from '../uploads/nodeName'
import type { UploadSummary } from '../uploads/summary'

/** Failure lines shown in one toast; the rest are counted. */
export const MAX_FAILURE_LINES = 3

export interface SelectionLike<F extends { path: string[] }> {
  files: F[]
  directories: string[][]
}

export interface UploadFlowDeps<F extends { path: string[] }> {
  /** Hands the accepted part to the upload queue; rejects when its folders cannot be created. */
  submit(selection: SelectionLike<F>): Promise<UploadSummary>
  toast(toast: Toast): void
  t(key: string, params?: Record<string, unknown>): string
  errorText(error: unknown): string
  /** Silent reload of the page's list, skipped once the page is gone. */
  reload(): Promise<unknown>
  refreshQuota(): Promise<unknown>
}

/**
 * Upload work refused, or stopped, because its account signed out: the user is told, and
 * nothing of it goes to another account.
 */
export function accountLeftToast(t: UploadFlowDeps<{ path: string[] }>['t']): Toast {
  return { status: 'error', title: t('files.toast.uploadAccountLeft') }
}

/** Lines "name：reason" for at most three failures, then "……等 N 项" for the rest. */
export function failureLines(lines: string[], t: UploadFlowDeps<{ path: string[] }>['t']): string {
  const shown = lines.slice(0, MAX_FAILURE_LINES)
  if (lines.length > MAX_FAILURE_LINES) shown.push(t('files.toast.moreFailures', { count: lines.length - MAX_FAILURE_LINES }))
  return shown.join('\n')
}

/**
 * A picked or dropped selection, from the name check to the result toasts: rejected paths are
 * listed and skipped, the rest goes to the upload queue, and the outcome is told and shown.
 */
export async function uploadSelection<F extends { path: string[] }>(selection: SelectionLike<F>, deps: UploadFlowDeps<F>): Promise<void> {
  const { t } = deps
  const { accepted, rejected } = validateUploadSelection(selection)
  if (rejected.length > 0) {
    deps.toast({
      status: 'error',
      title: t('files.toast.uploadSkipped', { count: rejected.length }),
      description: rejected.map((item) => `${item.path}：${t(`files.validation.${item.reason}`)}`).join('\n'),
    })
  }
  if (accepted.files.length === 0 && accepted.directories.length === 0) return

  let summary: UploadSummary
  try {
    summary = await deps.submit(accepted)
  } catch (error) {
    // The account signed out meanwhile: nothing of this goes to whoever is signed in now.
    if (isAccountLeft(error)) {
      deps.toast(accountLeftToast(t))
      return
    }
    deps.toast({ status: 'error', title: t('files.toast.createFailed'), description: deps.errorText(error) })
    return
  }

  if (summary.failures.length > 0) {
    const lines = summary.failures.map((failure) => `${failure.path}：${deps.errorText(failure.error)}`)
    deps.toast({ status: 'error', title: t('files.toast.uploadFailed', { count: summary.failures.length }), description: failureLines(lines, t) })
  }
  if (summary.succeeded > 0) deps.toast({ status: 'success', title: t('files.toast.uploaded', { count: summary.succeeded }) })
  if (summary.cancelled > 0) deps.toast({ title: t('files.toast.uploadCancelled', { count: summary.cancelled }) })
  if (accepted.files.length === 0 && accepted.directories.length > 0) deps.toast({ status: 'success', title: t('files.toast.folderCreated') })

  await Promise.all([deps.reload(), deps.refreshQuota()])
}
