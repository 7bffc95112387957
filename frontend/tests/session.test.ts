import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, type HttpClient, type RefreshOutcome, type RequestOptions } from '../src/api'
import { createSession, POLL_INTERVAL_MS, RESTORE_RETRY_DELAYS_MS, type RealtimeCallbacks, type SessionOptions, type SignInTokens, type UploadsContext } from '../src/session'
import { realtimeOrigin } from '../src/session/realtime'
import { memoryStore } from './support/recordingServer'
import { deferred } from './support/deferred'

// A service whose answers the test hands out one by one, and a realtime connector that
// records the channels the session opens.

interface Pending {
  path: string
  options: RequestOptions
  resolve(value: unknown): void
  reject(error: unknown): void
}

function fakeHttp(tokens?: { accessToken: string; refreshToken: string }) {
  const pending: Pending[] = []
  const store = memoryStore(tokens)
  const http: HttpClient & { pending: Pending[]; store: typeof store } = {
    baseUrl: 'https://svc.test/v1',
    tokens: store,
    store,
    pending,
    refresh: vi.fn(async (): Promise<RefreshOutcome> => 'success'),
    request: <T>(path: string, options: RequestOptions = {}) =>
      new Promise<T>((resolve, reject) => pending.push({ path, options, resolve: resolve as (v: unknown) => void, reject })),
  }
  return http
}

/** Answers the oldest pending request for `path`. */
async function answer(http: ReturnType<typeof fakeHttp>, path: string, value: unknown, fail = false) {
  const index = http.pending.findIndex((p) => p.path === path)
  if (index < 0) throw new Error(`no pending request for ${path}; pending: ${http.pending.map((p) => p.path)}`)
  const [request] = http.pending.splice(index, 1)
  if (fail) request.reject(value)
  else request.resolve(value)
  await flush()
}

const flush = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve()
}
const paths = (http: ReturnType<typeof fakeHttp>) => http.pending.map((p) => p.path)
const QUOTA = { quotaBytes: '10', usedBytes: '1', reservedBytes: '0', freeBytes: '9' }
const TOKENS = { accessToken: 'A', refreshToken: 'R' }

function fakeRealtime() {
  const channels: Array<{ callbacks: RealtimeCallbacks; closed: boolean; realtimeUrl?: string }> = []
  const connect: SessionOptions['connect'] = (_http, callbacks, realtimeUrl) => {
    const channel = { callbacks, closed: false, realtimeUrl }
    channels.push(channel)
    return { close: () => void (channel.closed = true) }
  }
  return { channels, connect, open: () => channels.filter((c) => !c.closed) }
}

function setup(tokens?: { accessToken: string; refreshToken: string }, extra: Partial<SessionOptions> = {}) {
  const http = fakeHttp(tokens)
  const realtime = fakeRealtime()
  const uploads = { activeCount: 0, cancelAll: vi.fn(), shutdown: vi.fn(async () => {}) }
  const start = vi.fn<(returnTo?: string | null, reauthorize?: boolean, signInId?: string) => Promise<SignInTokens>>()
  const cancel = vi.fn(async () => null)
  const onTokenChange = vi.fn()
  const session = createSession(http, {
    externalAuth: { start, cancel },
    onTokenChange,
    connect: realtime.connect,
    createUploads: () => uploads,
    ...extra,
  })
  return { http, realtime, uploads, start, cancel, onTokenChange, session }
}

/** A session restored with a signed-in user, the restore's side requests answered. */
async function signedIn(extra: Partial<SessionOptions> = {}) {
  const s = setup(TOKENS, extra)
  const restored = s.session.restore()
  await answer(s.http, '/auth/me', { nickname: 'Ann' })
  await answer(s.http, '/files/usage', QUOTA)
  await restored
  return s
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval', 'Date'] })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('restore', () => {
  it('without stored tokens is done at once and asks nothing', async () => {
    const { session, http } = setup()
    await session.restore()
    expect(session.restored.value).toBe(true)
    expect(session.user.value).toBeNull()
    expect(http.pending).toEqual([])
  })

  it('verifies stored tokens once, then sets the user, announces the token and loads the quota', async () => {
    const { session, http, onTokenChange } = setup(TOKENS)
    const first = session.restore()
    expect(session.restore()).toBe(first)
    expect(paths(http)).toEqual(['/auth/me'])
    await answer(http, '/auth/me', { nickname: 'Ann' })
    await first
    expect(session.user.value).toEqual({ nickname: 'Ann' })
    expect(session.isLoggedIn.value).toBe(true)
    expect(session.restored.value).toBe(true)
    expect(onTokenChange).toHaveBeenCalledWith('A')
    expect(paths(http)).toEqual(['/files/usage'])
    await answer(http, '/files/usage', { ...QUOTA, freeBytes: '-5' })
    expect(session.quota.value).toMatchObject({ freeBytes: '-5', personalOverBytes: '5', organization: null })
    await session.restore()
    expect(http.pending).toEqual([])
  })

  it('a 401 clears the tokens and ends signed out', async () => {
    const { session, http } = setup(TOKENS)
    const run = session.restore()
    await answer(http, '/auth/me', new ApiError(401, 'expired'), true)
    await run
    expect(http.store.current).toBeUndefined()
    expect(session.restored.value).toBe(true)
    expect(session.user.value).toBeNull()
  })

  it.each([
    ['no answer', new ApiError(0, 'down', 'NETWORK')],
    ['a renewal that could not be done', new ApiError(0, 'x', 'AUTH_TEMP_UNAVAILABLE')],
    ['a 503', new ApiError(503, 'busy')],
  ])('%s keeps the tokens, stays unrestored and lets the next call try again', async (_name, failure) => {
    const { session, http } = setup(TOKENS)
    const run = session.restore()
    await answer(http, '/auth/me', failure, true)
    await run
    expect(session.restored.value).toBe(false)
    expect(http.store.current).toEqual(TOKENS)
    void session.restore()
    expect(paths(http)).toEqual(['/auth/me'])
  })
})

describe('a kept session while the service cannot be reached', () => {
  afterEach(() => vi.useRealTimers())

  it('is not shown as signed out: enter waits for the service instead of asking for a sign-in, and runs once it answers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { session, http } = setup(TOKENS)
    const first = session.restore()
    await answer(http, '/auth/me', new ApiError(0, 'The service did not answer in time', 'NETWORK'), true)
    await first
    expect(session.serviceUnreachable.value).toBe(true)
    expect(session.user.value).toBeNull()
    expect(http.store.current).toEqual(TOKENS)

    const enter = vi.fn()
    const entering = session.requireLogin(enter, '/files')
    // The enter press tried again at once; still no answer.
    await answer(http, '/auth/me', new ApiError(0, 'down', 'NETWORK'), true)
    await entering
    expect(session.authPrompt.value.open).toBe(false)
    expect(enter).not.toHaveBeenCalled()

    // The service answers on a later retry: signed in, and the waiting action runs.
    await vi.advanceTimersByTimeAsync(RESTORE_RETRY_DELAYS_MS[1]!)
    await answer(http, '/auth/me', { id: 'u-1', nickname: 'Ann' })
    expect(session.user.value).toMatchObject({ id: 'u-1' })
    expect(session.serviceUnreachable.value).toBe(false)
    expect(enter).toHaveBeenCalledTimes(1)
    expect(session.authPrompt.value.open).toBe(false)
  })

  it('retries on a growing timer and at once when the browser is back online, and stops when the service answers', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { session, http } = setup(TOKENS)
    const restored = session.restore()
    await answer(http, '/auth/me', new ApiError(503, 'busy'), true)
    await restored
    for (const delay of RESTORE_RETRY_DELAYS_MS.slice(0, 3)) {
      await vi.advanceTimersByTimeAsync(delay - 1)
      expect(paths(http)).toEqual([])
      await vi.advanceTimersByTimeAsync(1)
      expect(paths(http)).toEqual(['/auth/me'])
      await answer(http, '/auth/me', new ApiError(0, 'down', 'NETWORK'), true)
    }
    window.dispatchEvent(new Event('online'))
    await flush()
    expect(paths(http)).toEqual(['/auth/me'])
    await answer(http, '/auth/me', { id: 'u-1' })
    await vi.advanceTimersByTimeAsync(60_000)
    expect(paths(http)).toEqual(['/files/usage'])
  })

  it('a 401 at a later retry ends signed out, and an action that waited opens the sign-in prompt', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const { session, http } = setup(TOKENS)
    const restored = session.restore()
    await answer(http, '/auth/me', new ApiError(0, 'down', 'NETWORK'), true)
    await restored
    const enter = vi.fn()
    void session.requireLogin(enter, '/files')
    await answer(http, '/auth/me', new ApiError(0, 'down', 'NETWORK'), true)
    await vi.advanceTimersByTimeAsync(RESTORE_RETRY_DELAYS_MS[1]!)
    await answer(http, '/auth/me', new ApiError(401, 'expired'), true)
    expect(session.serviceUnreachable.value).toBe(false)
    expect(http.store.current).toBeUndefined()
    expect(session.authPrompt.value).toMatchObject({ open: true, returnTo: '/files' })
    expect(enter).not.toHaveBeenCalled()
  })
})

describe('generation counter: late answers are dropped', () => {
  it('a /auth/me answer that arrives after logout does not bring the user back', async () => {
    const { session, http } = await signedIn()
    vi.setSystemTime(Date.now() + 5000)
    session.catchUp()
    const logout = session.logout()
    await flush()
    await answer(http, '/auth/logout', undefined)
    await logout
    await answer(http, '/auth/me', { nickname: 'Ann again' })
    await answer(http, '/files/usage', { ...QUOTA, usedBytes: '999' })
    expect(session.user.value).toBeNull()
    expect(session.quota.value.usedBytes).toBe('1')
  })

  it('a restore answer that arrives after a sign-in does not replace the signed-in user', async () => {
    const { session, http, start } = setup(TOKENS)
    const restoring = session.restore()
    start.mockResolvedValueOnce({ accessToken: 'A2', refreshToken: 'R2', user: { nickname: 'Bob' } })
    await session.loginWithQuillmere()
    await answer(http, '/auth/me', new ApiError(401, 'old token'), true)
    await restoring
    expect(session.user.value).toEqual({ nickname: 'Bob' })
    expect(http.store.current).toEqual({ accessToken: 'A2', refreshToken: 'R2' })
  })

  it('a quota answer from before an account switch is not kept', async () => {
    const { session, http, start } = await signedIn()
    const stale = session.refreshQuota()
    start.mockResolvedValueOnce({ accessToken: 'B', refreshToken: 'RB', user: { nickname: 'Bob' } })
    const switching = session.switchAccount()
    await flush()
    await answer(http, '/auth/logout', undefined)
    await switching
    await answer(http, '/files/usage', { ...QUOTA, usedBytes: '777' })
    expect(await stale).toBe(false)
    expect(session.quota.value.usedBytes).toBe('1')
    await answer(http, '/files/usage', { ...QUOTA, usedBytes: '2' })
    expect(session.quota.value.usedBytes).toBe('2')
    expect(session.user.value).toEqual({ nickname: 'Bob' })
  })
})

describe('catchUp', () => {
  it('two triggers within a second make one user fetch, one quota fetch and one set of listener calls', async () => {
    const { session, http } = await signedIn()
    const listener = vi.fn()
    session.onFilesChanged(listener)
    vi.setSystemTime(Date.now() + 5000)
    session.catchUp()
    window.dispatchEvent(new Event('focus'))
    expect(paths(http)).toEqual(['/auth/me', '/files/usage'])
    expect(listener).toHaveBeenCalledTimes(1)
    await answer(http, '/auth/me', { nickname: 'Ann (renamed)' })
    expect(session.user.value).toEqual({ nickname: 'Ann (renamed)' })
    vi.setSystemTime(Date.now() + 1000)
    session.catchUp()
    expect(listener).toHaveBeenCalledTimes(2)
  })

  it('does nothing while signed out', async () => {
    const { session, http } = setup()
    await session.restore()
    const listener = vi.fn()
    session.onFilesChanged(listener)
    session.catchUp()
    expect(http.pending).toEqual([])
    expect(listener).not.toHaveBeenCalled()
  })

  it('a listener that throws does not keep the others from hearing', async () => {
    const { session } = await signedIn()
    const second = vi.fn()
    session.onFilesChanged(() => {
      throw new Error('listener broke')
    })
    session.onFilesChanged(second)
    vi.setSystemTime(Date.now() + 5000)
    session.catchUp()
    expect(second).toHaveBeenCalledTimes(1)
  })
})

describe('realtime rule and poll', () => {
  it('opens the channel only with a user and a listener, and closes it when either goes', async () => {
    const { session, realtime } = await signedIn({ realtimeUrl: 'https://rt.test/x' })
    expect(realtime.channels).toHaveLength(0)
    const off = session.onFilesChanged(() => {})
    const offToo = session.onFilesChanged(() => {})
    expect(realtime.open()).toHaveLength(1)
    expect(realtime.channels[0].realtimeUrl).toBe('https://rt.test/x')
    off()
    expect(realtime.open()).toHaveLength(1)
    offToo()
    expect(realtime.open()).toHaveLength(0)
    session.onFilesChanged(() => {})
    expect(realtime.open()).toHaveLength(1)
    expect(realtime.channels).toHaveLength(2)
  })

  it('with a listener but signed out, no channel and no poll', async () => {
    const { session, http, realtime } = setup()
    await session.restore()
    session.onFilesChanged(() => {})
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3)
    expect(realtime.channels).toHaveLength(0)
    expect(http.pending).toEqual([])
  })

  it('polls every 30 s while the channel is down, stops once it connects, and catches up on a reconnect', async () => {
    const { session, http, realtime } = await signedIn()
    const listener = vi.fn()
    session.onFilesChanged(listener)
    const [channel] = realtime.channels

    // Not connected yet: the poll runs.
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS)
    expect(listener).toHaveBeenCalledTimes(1)
    expect(paths(http)).toEqual(['/auth/me', '/files/usage'])
    http.pending.length = 0

    channel.callbacks.onConnectionChange(true)
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3)
    expect(listener).toHaveBeenCalledTimes(1)

    channel.callbacks.onChanged()
    expect(listener).toHaveBeenCalledTimes(2)

    channel.callbacks.onConnectionChange(false)
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS)
    expect(listener).toHaveBeenCalledTimes(3)

    vi.setSystemTime(Date.now() + 2000)
    channel.callbacks.onResync()
    channel.callbacks.onConnectionChange(true)
    expect(listener).toHaveBeenCalledTimes(4)
  })

  it('the poll skips its catch-up while the document is hidden', async () => {
    const { session } = await signedIn()
    const listener = vi.fn()
    session.onFilesChanged(listener)
    const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden')
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 2)
    expect(listener).not.toHaveBeenCalled()
    visibility.mockRestore()
  })

  it('an account notice refetches the user and the quota without calling the listeners', async () => {
    const { session, http, realtime } = await signedIn()
    const listener = vi.fn()
    session.onFilesChanged(listener)
    realtime.channels[0].callbacks.onAccountChanged()
    expect(paths(http)).toEqual(['/auth/me', '/files/usage'])
    expect(listener).not.toHaveBeenCalled()
  })

  it("a session refused by the channel signs out at once and shuts the account's uploads down without waiting", async () => {
    const { session, http, realtime, uploads, onTokenChange } = await signedIn()
    session.onFilesChanged(() => {})
    uploads.shutdown.mockReturnValueOnce(new Promise(() => {}))
    realtime.channels[0].callbacks.onSessionInvalid()
    expect(uploads.shutdown).toHaveBeenCalledTimes(1)
    expect(http.store.current).toBeUndefined()
    expect(onTokenChange).toHaveBeenLastCalledWith(null)
    expect(session.user.value).toBeNull()
    expect(realtime.open()).toHaveLength(0)
  })

  it('a session refused by the channel while its sign-out is under way leaves that sign-out to end it: no second shutdown, no prompt', async () => {
    const { session, http, realtime, uploads } = await signedIn()
    session.onFilesChanged(() => {})
    const shutdown = deferred<void>()
    uploads.shutdown.mockReturnValueOnce(shutdown.promise)
    const out = session.logout()
    realtime.channels[0].callbacks.onSessionInvalid()
    shutdown.resolve()
    await flush()
    await answer(http, '/auth/logout', undefined)
    await out
    expect(uploads.shutdown).toHaveBeenCalledTimes(1)
    expect(session.authPrompt.value.open).toBe(false)
    expect(session.user.value).toBeNull()
    expect(http.store.current).toBeUndefined()
  })

  it('callbacks of a channel the session has closed change nothing', async () => {
    const { session, realtime } = await signedIn()
    const off = session.onFilesChanged(() => {})
    const [old] = realtime.channels
    off()
    old.callbacks.onSessionInvalid()
    expect(session.user.value).not.toBeNull()
  })
})

describe('signing in and out', () => {
  it('signs in through the prompt, stores the tokens, closes it and runs the pending action', async () => {
    const { session, http, start, onTokenChange } = setup()
    await session.restore()
    const action = vi.fn()
    await session.requireLogin(action, '/files')
    expect(session.authPrompt.value).toMatchObject({ open: true, returnTo: '/files' })
    start.mockResolvedValueOnce({ accessToken: 'A', refreshToken: 'R', user: { nickname: 'Ann' } })
    await session.loginWithQuillmere()
    expect(start).toHaveBeenCalledWith('/files', false, expect.any(String))
    expect(http.store.current).toEqual(TOKENS)
    expect(onTokenChange).toHaveBeenCalledWith('A')
    expect(session.user.value).toEqual({ nickname: 'Ann' })
    expect(session.authPrompt.value).toEqual({ open: false, pending: null, returnTo: null })
    expect(action).toHaveBeenCalledTimes(1)
    expect(paths(http)).toEqual(['/files/usage'])
  })

  it('a failed sign-in rejects, keeps the prompt open and never runs the action', async () => {
    const { session, start } = setup()
    const action = vi.fn()
    await session.requireLogin(action)
    start.mockRejectedValueOnce(new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED'))
    await expect(session.loginWithQuillmere()).rejects.toMatchObject({ code: 'SSO_CANCELLED' })
    expect(session.authPrompt.value.open).toBe(true)
    expect(action).not.toHaveBeenCalled()
  })

  it("dismissing the prompt cancels the prompt's own sign-in by its id, drops the action, and never applies its answer", async () => {
    const { session, start, cancel, http } = setup()
    const action = vi.fn()
    await session.requireLogin(action, '/trash')
    session.dismissPrompt()
    // Nothing started from the prompt: nothing to cancel.
    expect(cancel).not.toHaveBeenCalled()

    await session.requireLogin(action, '/trash')
    const answer = deferred<SignInTokens>()
    start.mockReturnValueOnce(answer.promise)
    const login = session.loginWithQuillmere()
    session.dismissPrompt()
    expect(cancel.mock.calls).toEqual([[start.mock.calls[0]![2]]])
    expect(session.authPrompt.value).toEqual({ open: false, pending: null, returnTo: null })
    // The native side answered before the cancel reached it: the answer is dropped.
    answer.resolve({ ...TOKENS, user: { id: 'u1' } } as SignInTokens)
    await expect(login).rejects.toMatchObject({ code: 'SSO_CANCELLED' })
    expect(session.user.value).toBeNull()
    expect(http.tokens.read()).toBeUndefined()
    expect(action).not.toHaveBeenCalled()
  })

  it('requireLogin while signed in runs the action at once and never opens the prompt', async () => {
    const { session } = await signedIn()
    const action = vi.fn()
    await session.requireLogin(action)
    expect(action).toHaveBeenCalledTimes(1)
    expect(session.authPrompt.value.open).toBe(false)
  })

  it('tells the upload queue who is signed in, for the owner of each recorded upload', async () => {
    let context: UploadsContext | undefined
    const { session, http } = setup(TOKENS, {
      createUploads: (_api, given) => {
        context = given
        return { activeCount: 0, cancelAll: vi.fn(), shutdown: vi.fn(async () => {}) }
      },
    })
    expect(context!.currentUserId()).toBeNull()
    const restored = session.restore()
    await answer(http, '/auth/me', { id: 'u-7', nickname: 'Ann' })
    await restored
    expect(context!.currentUserId()).toBe('u-7')
  })

  it("without an id in the user record, the account is the access token's subject", async () => {
    const claims = btoa(JSON.stringify({ sub: 'u-sub' })).replace(/=+$/, '')
    const { session, http } = setup({ accessToken: `h.${claims}.s`, refreshToken: 'R' })
    const restored = session.restore()
    await answer(http, '/auth/me', { nickname: 'Ann' })
    await restored
    expect(session.accountId.value).toBe('u-sub')
  })

  it('logout waits for the uploads, tells the service and clears the session even when that fails', async () => {
    const { session, http, uploads, onTokenChange, realtime } = await signedIn()
    session.onFilesChanged(() => {})
    const out = session.logout()
    await flush()
    expect(uploads.shutdown).toHaveBeenCalledTimes(1)
    expect(http.pending.map((p) => [p.path, p.options.body])).toEqual([['/auth/logout', { refreshToken: 'R' }]])
    await answer(http, '/auth/logout', new ApiError(0, 'down', 'NETWORK'), true)
    await out
    expect(http.store.current).toBeUndefined()
    expect(onTokenChange).toHaveBeenLastCalledWith(null)
    expect(session.user.value).toBeNull()
    expect(realtime.open()).toHaveLength(0)
  })

  it.each(['the uploads’ shutdown', 'the logout’s answer'])(
    'a sign-out that goes on after a newer sign-in (while waiting for %s) leaves that account alone',
    async (waitingFor) => {
      const { session, http, uploads, start, onTokenChange } = await signedIn()
      const shutdown = deferred<void>()
      if (waitingFor === 'the uploads’ shutdown') uploads.shutdown.mockReturnValueOnce(shutdown.promise)
      const out = session.logout()
      await flush()
      start.mockResolvedValueOnce({ accessToken: 'B', refreshToken: 'RB', user: { nickname: 'Bob' } })
      await session.loginWithQuillmere()
      shutdown.resolve()
      await flush()
      // The logout ends the signed-out account's service session, with that account's own tokens.
      expect(http.pending.filter((p) => p.path === '/auth/logout').map((p) => [p.options.body, p.options.bearer])).toEqual([[{ refreshToken: 'R' }, 'A']])
      await answer(http, '/auth/logout', undefined)
      await out
      expect(session.user.value).toEqual({ nickname: 'Bob' })
      expect(http.store.current).toEqual({ accessToken: 'B', refreshToken: 'RB' })
      expect(onTokenChange).toHaveBeenLastCalledWith('B')
      expect(session.accountSession.value?.ended).toBe(false)
    },
  )

  it('switchAccount signs out, then signs in again asking for consent; a failure leaves it signed out', async () => {
    const { session, http, start } = await signedIn()
    start.mockRejectedValueOnce(new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED'))
    const switching = session.switchAccount()
    await flush()
    await answer(http, '/auth/logout', undefined)
    await expect(switching).rejects.toMatchObject({ code: 'SSO_CANCELLED' })
    expect(start).toHaveBeenCalledWith(null, true, expect.any(String))
    expect(session.user.value).toBeNull()
    expect(http.store.current).toBeUndefined()
  })
})

describe('realtimeOrigin', () => {
  it.each([
    ['https://api.example.test/v1', 'https://api.example.test'],
    ['https://localhost:47443/v1/', 'https://localhost:47443'],
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080'],
    ['/v1', window.location.origin],
    ['wss://x.test/v1', window.location.origin],
  ])('%s → %s', (base, expected) => {
    expect(realtimeOrigin(base)).toBe(expected)
  })
})
