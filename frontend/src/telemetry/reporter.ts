// The front end's one error reporter. It stays cheap and polite under error storms: reports
// are grouped by signature and muted for 10 minutes, new and repeated signatures are rate
// limited, records are batched and retried with growing delays, the queue is small, and
// everything dropped is summed up in one digest report.
import { tokenSubject } from '../api/tokens'
import { readLocal } from '../platform/localStore'
import { isDesktop } from '../platform'
import { describeError, signatureOf, STACK_CHARS } from './signature'
import { byteLength, pathOnly, scrubText } from './scrub'
import { describeUserAgent } from './userAgent'

export interface ReporterContext {
  edition: string
  appVersion: string
  platform: string
  deviceId?: string
  buildCommit?: string
}

export interface ReporterConfig {
  /** The service base URL followed by "/telemetry/errors". */
  endpoint: string
  context: ReporterContext
  getUserId: () => string | null
  getRoute: () => string
}

export interface ReportOptions {
  source?: string
  /** The account whose work failed, when it may no longer be the signed-in one. */
  userId?: string | null
  route?: string
  status?: number
  code?: string
  path?: string
  method?: string
}

/** One report as sent; keys in this order, absent ones left out of the JSON. */
export interface ErrorReport {
  at: string
  edition: string
  platform: string
  version: string
  buildCommit?: string
  deviceId?: string
  userId: string | null
  ua: string
  count: number
  suppressed: number
  signature: string
  message: string
  stack: string
  source: string
  route?: string
  status?: number
  code?: string
  path?: string
  method?: string
}

export const MUTE_MS = 600_000
export const RATE_WINDOW_MS = 60_000
export const REPEAT_LIMIT = 10
export const NEW_SIGNATURE_LIMIT = 30
export const BATCH_SIZE = 5
export const FLUSH_DELAY_MS = 3000
export const QUEUE_LIMIT = 20
export const RETRY_DELAYS_MS = [5000, 15000, 60000, 300000, 300000, 300000, 300000, 300000] as const
export const DIGEST_DELAY_MS = 30_000
export const DIGEST_KEYS = 50
export const DIGEST_MESSAGE_CHARS = 500
export const SIGNATURE_MAP_LIMIT = 200
export const DIGEST_SIGNATURE = 'reporter-dropped-digest'
const MORE_KEY = '<more>'
/** A batch is sent with the keep-alive flag, whose bodies may not exceed 64 KiB: each record gets a fifth. */
export const KEEPALIVE_BODY_BYTES = 65536
export const RECORD_BYTES = Math.floor((KEEPALIVE_BODY_BYTES - 64) / BATCH_SIZE)
/** Detail texts (route, path, code, method) are never longer than this. */
const DETAIL_CHARS = 1000

interface RateWindow {
  start: number
  count: number
}

interface ReporterState {
  config: ReporterConfig
  ua: string
  queue: ErrorReport[]
  accepted: Map<string, { at: number; count: number }>
  repeats: RateWindow
  fresh: RateWindow
  dropped: Map<string, number>
  suppressed: number
  retryIndex: number
  sending: boolean
  flushTimer?: ReturnType<typeof setTimeout>
  retryTimer?: ReturnType<typeof setTimeout>
  digestTimer?: ReturnType<typeof setTimeout>
  detach: () => void
}

let state: ReporterState | undefined

/** Stores the configuration and listens to uncaught errors and unhandled rejections. */
export function initErrorReporter(config: ReporterConfig): void {
  state?.detach()
  const onError = (event: ErrorEvent) => {
    if (event.error) reportError(event.error, { source: 'window' })
  }
  const onRejection = (event: PromiseRejectionEvent) => {
    reportError(event.reason ?? new Error('unhandledrejection'), { source: 'unhandledrejection' })
  }
  window.addEventListener('error', onError)
  window.addEventListener('unhandledrejection', onRejection)
  state = {
    config,
    ua: describeUserAgent(navigator.userAgent, isDesktop()),
    queue: [],
    accepted: new Map(),
    repeats: { start: -Infinity, count: 0 },
    fresh: { start: -Infinity, count: 0 },
    dropped: new Map(),
    suppressed: 0,
    retryIndex: 0,
    sending: false,
    detach() {
      window.removeEventListener('error', onError)
      window.removeEventListener('unhandledrejection', onRejection)
      clearTimeout(this.flushTimer)
      clearTimeout(this.retryTimer)
      clearTimeout(this.digestTimer)
    },
  }
}

/** Stops the reporter and forgets everything (tests). */
export function resetErrorReporter(): void {
  state?.detach()
  state = undefined
}

/** Never throws and never waits; does nothing before `initErrorReporter`. */
export function reportError(error: unknown, options: ReportOptions = {}): void {
  const s = state
  if (!s) return
  try {
    accept(s, error, options)
  } catch {
    // Reporting must never break the caller.
  }
}

function accept(s: ReporterState, error: unknown, options: ReportOptions): void {
  const text = describeError(error)
  const signature = signatureOf(text)
  const now = Date.now()
  const known = s.accepted.get(signature)
  if (known && now - known.at < MUTE_MS) {
    known.count += 1
    return
  }
  const rate = known ? s.repeats : s.fresh
  if (now - rate.start >= RATE_WINDOW_MS) {
    rate.start = now
    rate.count = 0
  }
  rate.count += 1
  if (rate.count > (known ? REPEAT_LIMIT : NEW_SIGNATURE_LIMIT)) {
    drop(s, signature)
    return
  }
  s.accepted.set(signature, { at: now, count: 1 })
  if (s.accepted.size > SIGNATURE_MAP_LIMIT) {
    for (const [key, entry] of s.accepted) if (now - entry.at >= MUTE_MS) s.accepted.delete(key)
  }
  // A repeat stands for the first report and every muted occurrence since.
  enqueue(s, makeRecord(s, { count: known ? known.count : 1, signature, ...text, options }))
}

function makeRecord(s: ReporterState, fields: { count: number; signature: string; message: string; stack: string; options: ReportOptions; noRoute?: boolean }): ErrorReport {
  const { context } = s.config
  const { options } = fields
  const detail = (value: string | undefined) => (value === undefined ? undefined : scrubText(value).slice(0, DETAIL_CHARS))
  const detailPath = (value: string | undefined) => (value === undefined ? undefined : detail(pathOnly(value)))
  let userId: string | null = null
  try {
    userId = options.userId !== undefined ? options.userId : (s.config.getUserId() ?? null)
  } catch {
    userId = null
  }
  const record: ErrorReport = {
    at: new Date().toISOString(),
    edition: context.edition || 'unknown',
    platform: context.platform || 'unknown',
    version: context.appVersion || 'unknown',
    buildCommit: context.buildCommit,
    deviceId: context.deviceId,
    userId,
    ua: s.ua,
    count: fields.count,
    suppressed: s.suppressed,
    signature: fields.signature,
    message: scrubText(fields.message),
    stack: scrubText(fields.stack.slice(0, STACK_CHARS)),
    source: options.source ?? 'window',
    route: fields.noRoute ? undefined : detailPath(options.route ?? safeRoute(s)),
    status: options.status,
    code: detail(options.code),
    path: detailPath(options.path),
    method: detail(options.method),
  }
  return fitRecord(record)
}

function safeRoute(s: ReporterState): string | undefined {
  try {
    return s.config.getRoute()
  } catch {
    return undefined
  }
}

/** Cuts the stack, then the message, until the record takes at most its share of a keep-alive body. */
export function fitRecord(record: ErrorReport): ErrorReport {
  const fits = () => byteLength(JSON.stringify(record)) <= RECORD_BYTES
  for (const field of ['stack', 'message'] as const) {
    if (fits()) break
    const full = record[field]
    // The longest prefix that fits (characters and bytes differ, so search).
    let low = 0
    let high = full.length
    while (low < high) {
      const middle = Math.ceil((low + high) / 2)
      record[field] = full.slice(0, middle)
      if (fits()) low = middle
      else high = middle - 1
    }
    record[field] = full.slice(0, low)
  }
  return record
}

function enqueue(s: ReporterState, record: ErrorReport): void {
  if (s.queue.length >= QUEUE_LIMIT) drop(s, s.queue.shift()!.signature)
  s.queue.push(record)
  if (s.queue.length >= BATCH_SIZE) void flush(s)
  else startFlushTimer(s)
}

function startFlushTimer(s: ReporterState): void {
  if (s.flushTimer !== undefined) return
  s.flushTimer = setTimeout(() => {
    s.flushTimer = undefined
    void flush(s)
  }, FLUSH_DELAY_MS)
}

async function flush(s: ReporterState): Promise<void> {
  if (s.sending || s.queue.length === 0 || state !== s) return
  const batch = s.queue.splice(0, BATCH_SIZE)
  s.sending = true
  let delivered = false
  try {
    const response = await fetch(s.config.endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ events: batch }),
      keepalive: true,
    })
    delivered = response.ok
  } catch {
    delivered = false
  } finally {
    s.sending = false
  }
  if (state !== s) return
  if (delivered) {
    s.retryIndex = 0
    s.suppressed = 0
    if (s.queue.length >= BATCH_SIZE) void flush(s)
    // Records that arrived while this batch was on its way would otherwise wait for the next report.
    else if (s.queue.length > 0) startFlushTimer(s)
    return
  }
  if (s.retryIndex < RETRY_DELAYS_MS.length) {
    const delay = RETRY_DELAYS_MS[s.retryIndex]
    s.retryIndex += 1
    if (s.queue.length < QUEUE_LIMIT) s.queue.push(...batch)
    else for (const record of batch) drop(s, record.signature)
    clearTimeout(s.retryTimer)
    s.retryTimer = setTimeout(() => {
      s.retryTimer = undefined
      void flush(s)
    }, delay)
    return
  }
  for (const record of batch) drop(s, record.signature)
  s.retryIndex = 0
  console.warn('[errorReporter] 上报持续失败，本批已并入丢弃摘要')
}

/** Counts a record that will not be sent, for the digest. */
function drop(s: ReporterState, signature: string): void {
  s.suppressed += 1
  const keys = s.dropped.size - (s.dropped.has(MORE_KEY) ? 1 : 0)
  const key = s.dropped.has(signature) || keys < DIGEST_KEYS ? signature : MORE_KEY
  s.dropped.set(key, (s.dropped.get(key) ?? 0) + 1)
  if (s.digestTimer !== undefined) return
  s.digestTimer = setTimeout(() => {
    s.digestTimer = undefined
    sendDigest(s)
  }, DIGEST_DELAY_MS)
}

function sendDigest(s: ReporterState): void {
  if (s.dropped.size === 0 || state !== s) return
  let count = 0
  const entries: string[] = []
  for (const [signature, n] of s.dropped) {
    count += n
    entries.push(`${signature}×${n}`)
  }
  s.dropped.clear()
  const message = `上报器丢弃摘要：${entries.join('；')}`.slice(0, DIGEST_MESSAGE_CHARS)
  enqueue(s, makeRecord(s, { count, signature: DIGEST_SIGNATURE, message, stack: '', options: { source: 'reporter' }, noRoute: true }))
}

/** Failures of service requests: no answer (status 0) or a status of 500 and above. */
export function reportApiFailure(failure: { status: number; code?: string; path: string; method: string }, userId?: string | null): void {
  if (failure.status >= 1 && failure.status <= 499) return
  const path = pathOnly(failure.path)
  const head = failure.status === 0 ? '网络请求失败' : `HTTP ${failure.status}`
  reportError(new Error(`${head}：${failure.method} ${path}`), {
    source: `api:${failure.code ?? 'unknown'}`,
    status: failure.status,
    code: failure.code,
    path,
    method: failure.method,
    ...(userId !== undefined ? { userId } : {}),
  })
}

/** The UI framework's global error handler. */
export function componentErrorHandler(error: unknown, _instance: unknown, info: string): void {
  reportError(error, { source: `vue:${info}` })
}

/** The `sub` claim of the stored access token (`ts.access`), or null. */
export function userIdFromToken(): string | null {
  return tokenSubject(readLocal('ts.access'))
}
