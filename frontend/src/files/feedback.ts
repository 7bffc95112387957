// How the files page tells the user what happened: toasts, with failures of the program's own
// (not the service's answers) also reported.
import { errorText as defaultErrorText, isApiError } from '../api'
import { toastManager, type Toast } from '../components/toast'
import { translate } from '../i18n'
import { reportError as defaultReportError, type ReportOptions } from '../telemetry/reporter'

export interface FeedbackDeps {
  toasts?: { add(toast: Toast): string; close(id?: string): void }
  t?: (key: string, params?: Record<string, unknown>) => string
  errorText?: (failure: unknown) => string
  reportError?: (error: unknown, options?: ReportOptions) => void
}

export function createFeedback(deps: FeedbackDeps) {
  const toasts = deps.toasts ?? toastManager
  const t = deps.t ?? translate
  const errorText = deps.errorText ?? defaultErrorText
  const report = deps.reportError ?? defaultReportError
  return {
    t,
    errorText,
    report,
    toast: (value: Toast) => toasts.add(value),
    closeToast: (id: string) => toasts.close(id),
    /** An action failed: the toast titled `titleKey` says why. */
    failed(titleKey: string, error: unknown, source = 'feature:files') {
      if (!isApiError(error)) report(error, { source })
      toasts.add({ status: 'error', title: t(titleKey), description: errorText(error) })
    },
  }
}

export type Feedback = ReturnType<typeof createFeedback>
