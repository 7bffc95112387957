import { reportApiFailure } from '../telemetry/reporter'
import { AccountLeftError, type AccountSessionRef } from './account'
import { ApiError } from './errors'
import type { TokenStore } from './tokens'

export interface RequestOptions {
  method?: string
  /** Any JSON value; absent means no body. */
  body?: unknown
  /** Do not renew the token on a 401 answer. */
  skipRefresh?: boolean
  /** The operation returns nothing: a 2xx answer with an empty body is a success too. */
  noAnswer?: boolean
  /**
   * The account session the request is made for: sent with that session's token, and refused
   * with `AccountLeftError` (never sent) once the session has ended.
   */
  account?: AccountSessionRef
  /**
   * The access token to send instead of the stored one, never renewed: a sign-out's logout goes
   * with the tokens of the session it ends, whatever another sign-in has stored since.
   */
  bearer?: string
}

export type RefreshOutcome = 'success' | 'invalid' | 'unavailable'

/** Told of every call's outcome: `ok` for an answer below status 500, false for none at all. */
export type ApiSampleListener = (ok: boolean, latencyMs: number) => void

export interface HttpClientOptions {
  /** Where the round trips go (the connectivity monitor listens here). */
  onSample?: ApiSampleListener
}

/**
 * The longest one service call may take, answer body included. A service that accepts the
 * connection and never answers would otherwise leave the screens that wait on it hanging.
 */
export const REQUEST_TIMEOUT_MS = 30_000

/** What a request that ran out of time fails with (the same failure as no answer at all). */
const TIMED_OUT = 'The service did not answer in time'

export interface HttpClient {
  request<T = unknown>(path: string, options?: RequestOptions): Promise<T>
  refresh(): Promise<RefreshOutcome>
  tokens: TokenStore
  baseUrl: string
  /**
   * Told when the service refused a renewal and the tokens were cleared: the session they
   * belonged to is lost from that moment. Answers the unsubscribe.
   */
  onRenewalRefused?(listener: () => void): () => void
}

/**
 * Runs one fetch with its answer read, within `REQUEST_TIMEOUT_MS`; a call that runs out of
 * time is aborted and rejects like a request that got no answer.
 */
async function fetchWithin<T>(url: string, init: RequestInit, read: (response: Response) => Promise<T>): Promise<T> {
  const controller = new AbortController()
  const timer = setTimeout(() => controller.abort(new Error(TIMED_OUT)), REQUEST_TIMEOUT_MS)
  try {
    return await read(await fetch(url, { ...init, signal: controller.signal }))
  } catch (error) {
    throw controller.signal.aborted ? controller.signal.reason : error
  } finally {
    clearTimeout(timer)
  }
}

/** An answer read whole, so that its body is inside the time limit too. */
interface ReadAnswer {
  status: number
  ok: boolean
  statusText: string
  text: string
}

const readAnswer = async (response: Response): Promise<ReadAnswer> => ({
  status: response.status,
  ok: response.ok,
  statusText: response.statusText,
  text: await response.text(),
})

/**
 * The service's HTTP client: bearer token, one token renewal per request on 401, every
 * failure as an `ApiError`, every call ended after `REQUEST_TIMEOUT_MS`.
 */
export function createHttpClient(apiBase: string, store: TokenStore, options: HttpClientOptions = {}): HttpClient {
  const recordSample: ApiSampleListener = options.onSample ?? (() => undefined)
  const baseUrl = apiBase.replace(/\/+$/, '')
  let refreshing: Promise<RefreshOutcome> | null = null
  const refusalListeners = new Set<() => void>()
  // The session's own writes (sign-in, sign-out, session loss) start a new epoch; the
  // renewal's writes do not. A renewal or a request that outlives its epoch belongs to a
  // session that is over: it neither writes tokens back nor retries under the new session.
  let epoch = 0
  const tokens: TokenStore = {
    read: () => store.read(),
    write(next) {
      epoch += 1
      store.write(next)
    },
  }

  async function send(path: string, options: RequestOptions): Promise<ReadAnswer> {
    // The stored tokens are the account session's own for as long as it lasts: it ends before
    // a sign-out or another sign-in writes them.
    if (options.account?.ended) throw new AccountLeftError()
    const method = options.method ?? 'GET'
    const headers: Record<string, string> = {}
    const hasBody = options.body !== undefined
    if (hasBody) headers['Content-Type'] = 'application/json'
    const bearer = options.bearer ?? tokens.read()?.accessToken
    if (bearer) headers.Authorization = `Bearer ${bearer}`
    const started = performance.now()
    try {
      const answer = await fetchWithin(baseUrl + path, { method, headers, body: hasBody ? JSON.stringify(options.body) : undefined }, readAnswer)
      recordSample(answer.status < 500, performance.now() - started)
      return answer
    } catch (error) {
      recordSample(false, performance.now() - started)
      reportApiFailure({ status: 0, code: 'NETWORK', path, method }, options.account?.accountId)
      throw new ApiError(0, error instanceof Error ? error.message : String(error), 'NETWORK')
    }
  }

  async function request<T>(path: string, options: RequestOptions = {}): Promise<T> {
    const sentIn = epoch
    let response = await send(path, options)
    if (response.status === 401 && !options.skipRefresh && options.bearer === undefined && sentIn === epoch) {
      const outcome = await refresh()
      if (outcome === 'success' && sentIn === epoch) response = await send(path, options)
      else if (outcome === 'unavailable') {
        throw new ApiError(0, 'Authentication service is temporarily unavailable', 'AUTH_TEMP_UNAVAILABLE')
      }
    }
    if (!response.ok) throw errorFromAnswer(response, path, options.method ?? 'GET', options.account?.accountId)
    if (response.status === 204) return undefined as T
    const { text } = response
    if (options.noAnswer && text.trim() === '') return undefined as T
    // A 2xx answer other than 204 must carry JSON; a parser error reaches the caller as is.
    return JSON.parse(text) as T
  }

  function refresh(): Promise<RefreshOutcome> {
    // Every 401 that meets a renewal in flight waits for the same outcome.
    if (refreshing) return refreshing
    refreshing = renew().finally(() => {
      refreshing = null
    })
    return refreshing
  }

  async function renew(): Promise<RefreshOutcome> {
    const stored = tokens.read()
    if (!stored?.refreshToken) return 'invalid'
    const startedIn = epoch
    // Superseded: the session this renewal was for has ended (signed out, or another sign-in
    // replaced it). Whatever is stored now stands, and a request of the old session is not
    // retried under the new one: for it the session is over.
    const superseded = (): RefreshOutcome => 'invalid'
    let response: ReadAnswer
    try {
      const init = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ refreshToken: stored.refreshToken }) }
      response = await fetchWithin(`${baseUrl}/auth/refresh`, init, readAnswer)
    } catch {
      return 'unavailable'
    }
    if (response.ok) {
      try {
        const next = JSON.parse(response.text) as { accessToken?: unknown; refreshToken?: unknown }
        if (typeof next.accessToken !== 'string' || typeof next.refreshToken !== 'string') return 'unavailable'
        if (epoch !== startedIn) return superseded()
        store.write({ accessToken: next.accessToken, refreshToken: next.refreshToken })
        return 'success'
      } catch {
        return 'unavailable'
      }
    }
    if (response.status === 401 || response.status === 403) {
      if (epoch !== startedIn) return superseded()
      store.write(null)
      // Before any request waiting for this renewal goes on: the session ends first.
      for (const listener of [...refusalListeners]) listener()
      return 'invalid'
    }
    return 'unavailable'
  }

  function onRenewalRefused(listener: () => void): () => void {
    refusalListeners.add(listener)
    return () => void refusalListeners.delete(listener)
  }

  return { request, refresh, tokens, baseUrl, onRenewalRefused }
}

function errorFromAnswer(response: ReadAnswer, path: string, method: string, accountId: string | null | undefined): ApiError {
  let message = response.statusText
  let code: string | undefined
  let params: Record<string, unknown> | undefined
  try {
    const body = JSON.parse(response.text) as { message?: unknown; code?: unknown; params?: unknown }
    if (body && typeof body === 'object') {
      if (Array.isArray(body.message)) message = body.message.join('；')
      else if (typeof body.message === 'string') message = body.message
      if (typeof body.code === 'string') code = body.code
      if (body.params && typeof body.params === 'object') params = body.params as Record<string, unknown>
    }
  } catch {
    // Not JSON: the status text stays the message.
  }
  if (response.status >= 500) reportApiFailure({ status: response.status, code, path, method }, accountId)
  return new ApiError(response.status, message, code, params)
}
