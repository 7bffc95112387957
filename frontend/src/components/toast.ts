import { createToastManager, type ToastAddOptions } from 'reka-ui'

export type ToastStatus = 'loading' | 'success' | 'error' | 'info'

/** A toast as the application adds it; the manager gives it an id when none is given. */
export interface Toast extends ToastAddOptions {
  title: string
  description?: string
  status?: ToastStatus
}

/**
 * The application's one toast queue. Toasts added before the region is mounted are
 * kept and shown once it mounts.
 */
export const toastManager = createToastManager()

/** Display time by status in ms; 0 keeps the toast until it is closed or replaced. */
export function toastDuration(status: string | undefined): number {
  switch (status) {
    case 'loading':
      return 0
    case 'error':
      return 8000
    default:
      return 5000
  }
}
