/** The front end's coded error: `status` 0 when no answer arrived or the failure is local. */
export class ApiError extends Error {
  readonly status: number
  readonly code?: string
  readonly params?: Record<string, unknown>

  constructor(status: number, message: string, code?: string, params?: Record<string, unknown>) {
    super(message)
    this.name = 'ApiError'
    this.status = status
    if (code !== undefined) this.code = code
    if (params !== undefined) this.params = params
  }
}

export function isApiError(value: unknown): value is ApiError {
  return value instanceof ApiError
}
