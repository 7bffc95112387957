// The front end's one error reporter. This module is the entry point other code calls;
// delivery to the service's "/telemetry/errors" (signatures, muting, digests) arrives
// with the error-reporting work. Until then an initialised reporter writes to the console.

export interface ReporterContext {
  edition: string
  appVersion: string
  platform: string
  deviceId?: string
}

export interface ReporterConfig {
  endpoint: string
  context: ReporterContext
  userId: () => string | null
  route: () => string
}

export interface ReportOptions {
  source?: string
  route?: string
  status?: number
  code?: string
  path?: string
  method?: string
}

let config: ReporterConfig | undefined

export function initErrorReporter(next: ReporterConfig): void {
  config = next
}

/** Never throws and never waits; does nothing before `initErrorReporter`. */
export function reportError(error: unknown, options: ReportOptions = {}): void {
  if (!config) return
  try {
    console.warn(`[${options.source ?? 'unknown'}]`, error)
  } catch {
    // Reporting must never break the caller.
  }
}

/** Failures of service requests: no answer (status 0) or a status of 500 and above. */
export function reportApiFailure(failure: { status: number; code?: string; path: string; method: string }): void {
  if (failure.status >= 1 && failure.status <= 499) return
  const pathOnly = failure.path.split('?')[0]
  const head = failure.status === 0 ? '网络请求失败' : `HTTP ${failure.status}`
  reportError(new Error(`${head}：${failure.method} ${pathOnly}`), {
    source: `api:${failure.code ?? 'unknown'}`,
    status: failure.status,
    code: failure.code,
    path: failure.path,
    method: failure.method,
  })
}

/** The UI framework's global error handler. */
export function componentErrorHandler(error: unknown, _instance: unknown, info: string): void {
  reportError(error, { source: `vue:${info}` })
}

/** The `sub` claim of the stored access token (`ts.access`), or null. */
export function userIdFromToken(): string | null {
  try {
    const token = localStorage.getItem('ts.access')
    const payload = token?.split('.')[1]
    if (!payload) return null
    const base64 = payload.replace(/-/g, '+').replace(/_/g, '/').padEnd(Math.ceil(payload.length / 4) * 4, '=')
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
    const claims = JSON.parse(new TextDecoder().decode(bytes)) as { sub?: unknown }
    return typeof claims.sub === 'string' ? claims.sub : null
  } catch {
    return null
  }
}
