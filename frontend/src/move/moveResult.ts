import type { MoveResult } from '../api'
import type { Toast } from '../components/toast'

/** At most this many failure lines in a toast. */
export const FAILURE_LINES = 3

export interface MoveToastContext {
  toast(value: Toast): unknown
  t(key: string, params?: Record<string, unknown>): string
  errorText(failure: unknown): string
}

/** The toast that tells how a move went, after the dialog or a drop. */
export function moveResultToast(result: MoveResult, { t, errorText }: Omit<MoveToastContext, 'toast'>): Toast {
  if (result.failures.length === 0) {
    return result.total > 1
      ? { status: 'success', title: t('files.toast.movedCount', { count: result.moved }) }
      : { status: 'success', title: t('files.toast.moved'), description: result.movedNames[0] ?? '' }
  }
  const lines = result.failures.slice(0, FAILURE_LINES).map((failure) => `${failure.name}：${errorText(failure.error)}`)
  const left = result.failures.length - FAILURE_LINES
  if (left > 0) lines.push(t('files.toast.moreFailures', { count: left }))
  return {
    status: result.moved > 0 ? 'info' : 'error',
    title: t('files.toast.movedPartial', { moved: result.moved, failed: result.failures.length }),
    description: lines.join('\n'),
  }
}

export function showMoveResult(result: MoveResult, context: MoveToastContext): void {
  context.toast(moveResultToast(result, context))
}
