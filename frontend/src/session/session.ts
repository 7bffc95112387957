import { computed, inject, readonly, shallowRef, type ComputedRef, type InjectionKey, type Ref } from 'vue'
import { ApiError, createApi, tokenSubject, type AccountSessionRef, type Api, type HttpClient, type Quota, type UserRecord } from '../api'
import { setApiProbeUrl } from '../connectivity'
import { reportError } from '../telemetry/reporter'
import type { connectRealtime, RealtimeCallbacks, RealtimeChannel } from './realtime'
import { connectRealtimeWhenLoaded } from './lazyRealtime'
import { createRenewalLimit } from './renewalLimit'

/** The token set a sign-in answers with. */
export interface SignInTokens {
  accessToken: string
  refreshToken: string
  user?: UserRecord | null
}

export interface ExternalAuth {
  /** Starts a sign-in; `signInId` names it for a later `cancel`. */
  start(returnTo?: string | null, reauthorize?: boolean, signInId?: string): Promise<SignInTokens>
  /** Ends the sign-in named (or, named none, whichever runs). */
  cancel(signInId?: string): Promise<unknown> | void
}

/** What the session and the window's close flow need of the upload queue. */
export interface SessionUploads {
  /** Uploads queued or running (the close flow tells the user they go on in the tray). */
  readonly activeCount: number
  /** Cancels every upload without waiting. */
  cancelAll(): void
  /**
   * Cancels every upload and waits until they have settled (bounded by the queue). At the loss
   * of the session (`'sessionLost'`), failed uploads are kept for the account's return.
   */
  shutdown(why?: 'signOut' | 'sessionLost'): Promise<void>
}

/**
 * One signed-in account session, from its sign-in (or the check of its kept tokens) to the
 * moment its sign-out, switch or loss begins. Work started for the account holds on to it and
 * reaches the service only through its `api`, which stops sending once it has ended.
 */
export interface AccountSession extends AccountSessionRef {
  readonly api: Api
}

/** What the upload queue may ask of the session that builds it. */
export interface UploadsContext {
  /** The signed-in account's id (`accountId`), or null. */
  currentUserId(): string | null
  /** The account session that takes new work now; null while signed out or signing out. */
  currentAccount(): AccountSession | null
}

export interface SessionOptions<U extends SessionUploads = SessionUploads> {
  externalAuth: ExternalAuth
  /** Told the new access token, or null when signed out. */
  onTokenChange?: (accessToken: string | null) => void
  /** A base whose origin the realtime channel uses instead of the API's. */
  realtimeUrl?: string
  /** Builds the upload queue over the session's API. */
  createUploads?: (api: Api, context: UploadsContext) => U
  /** Opens the realtime channel (replaced in tests). */
  connect?: typeof connectRealtime
}

export interface AuthPrompt {
  open: boolean
  pending: (() => void) | null
  returnTo: string | null
}

export interface Session<U extends SessionUploads = SessionUploads> {
  api: Api
  uploads: U
  user: Readonly<Ref<UserRecord | null>>
  quota: Readonly<Ref<Quota>>
  isLoggedIn: ComputedRef<boolean>
  /** The signed-in account: the user's `id`, else the access token's `sub`; null when signed out. */
  accountId: ComputedRef<string | null>
  /** The account session that takes new work; null from the moment a sign-out or switch begins. */
  accountSession: Readonly<Ref<AccountSession | null>>
  restored: Readonly<Ref<boolean>>
  /**
   * The kept session could not be checked because the service did not answer: the tokens stay,
   * nobody is shown as signed in, and the check is tried again until the service answers.
   */
  serviceUnreachable: Readonly<Ref<boolean>>
  authPrompt: Readonly<Ref<AuthPrompt>>
  restore(): Promise<void>
  loginWithQuillmere(): Promise<void>
  switchAccount(): Promise<void>
  logout(): Promise<void>
  refreshQuota(): Promise<boolean>
  catchUp(): void
  requireLogin(action: () => void, returnTo?: string | null): Promise<void>
  dismissPrompt(): void
  onFilesChanged(listener: () => void): () => void
}

export const SESSION_KEY: InjectionKey<Session> = Symbol('tessaro.session')

/** Polls for changes while the realtime channel is down. */
export const POLL_INTERVAL_MS = 30_000
/** Catch-ups closer together than this are one. */
export const CATCH_UP_THROTTLE_MS = 1000
/** Waits before checking a kept session again while the service does not answer, the last one repeating. */
export const RESTORE_RETRY_DELAYS_MS: readonly number[] = [2000, 5000, 10_000, 30_000]

export function useSession(): Session {
  const session = inject(SESSION_KEY, undefined)
  if (!session) throw new Error('useSession() 必须在宿主 provide(SESSION_KEY, session) 之后调用')
  return session
}

export function emptyQuota(): Quota {
  return { quotaBytes: '0', usedBytes: '0', reservedBytes: '0', freeBytes: '0', personalOverBytes: '0', organization: null }
}

/** One sign-in of the page: its name for a cancel, and whether its prompt or switch was dismissed. */
interface SignInAttempt {
  readonly id: string
  dismissed: boolean
  /** Settles once its tokens were applied, or it failed or was dismissed. */
  done: Promise<void>
}

const newSignInId = () => crypto.randomUUID()

/** No queue given: nothing can be uploading, so there is nothing to cancel. */
const idleUploads = (): SessionUploads => ({ activeCount: 0, cancelAll() {}, shutdown: () => Promise.resolve() })

/**
 * The front end's one store of the signed-in state. Every sign-in, sign-out and session loss
 * increases a generation counter; answers that arrive after it changed are dropped.
 */
export function createSession<U extends SessionUploads>(http: HttpClient, options: SessionOptions<U> & Required<Pick<SessionOptions<U>, 'createUploads'>>): Session<U>
export function createSession(http: HttpClient, options: SessionOptions): Session
export function createSession(http: HttpClient, options: SessionOptions): Session {
  const api = createApi(http)
  setApiProbeUrl(`${http.baseUrl}/__connectivity_probe__`)
  const user = shallowRef<UserRecord | null>(null)
  const accountId = computed(() => {
    if (!user.value) return null
    const { id } = user.value
    return typeof id === 'string' && id !== '' ? id : tokenSubject(http.tokens.read()?.accessToken)
  })
  const accountSession = shallowRef<(AccountSession & { ended: boolean }) | null>(null)
  const uploads = (options.createUploads ?? idleUploads)(api, { currentUserId: () => accountId.value, currentAccount: () => accountSession.value })
  const connect = options.connect ?? connectRealtimeWhenLoaded

  const quota = shallowRef<Quota>(emptyQuota())
  const restored = shallowRef(false)
  const serviceUnreachable = shallowRef(false)
  const authPrompt = shallowRef<AuthPrompt>({ open: false, pending: null, returnTo: null })
  const isLoggedIn = computed(() => user.value !== null)

  let generation = 0
  // The one sign-in under way (a switch's or the prompt's), and the one the prompt started.
  let signingIn: SignInAttempt | null = null
  let promptSignIn: SignInAttempt | null = null
  let restoring: Promise<void> | null = null
  // The way out of the account session last left (its sign-out or loss), until a sign-in decides
  // the session again: a second request to leave joins it.
  let leaving: { generation: number; done: Promise<void> } | null = null
  // The user's sign-outs so far: a switch that meets one while signing out never opens its sign-in.
  let signOuts = 0
  let lastCatchUp = -Infinity
  const listeners = new Set<() => void>()
  let channel: { id: number; handle: RealtimeChannel } | null = null
  let channelSeq = 0
  // Shared by every channel the session opens: pages that come and go do not renew anew.
  const renewals = createRenewalLimit()
  let connected = false
  let pollTimer: ReturnType<typeof setInterval> | null = null

  /** True while nothing (sign-in, sign-out, session loss) happened since `since`. */
  const current = (since: number) => since === generation

  // While the service does not answer, the kept session is checked again on a timer and when
  // the browser says it is back online; an action asked for meanwhile runs once it answers.
  let retryTimer: ReturnType<typeof setTimeout> | null = null
  let retryCount = 0
  let afterReachable: { action: () => void; returnTo: string | null } | null = null

  function stopRestoreRetry(): void {
    if (retryTimer !== null) clearTimeout(retryTimer)
    retryTimer = null
    retryCount = 0
  }

  function scheduleRestoreRetry(): void {
    if (retryTimer !== null) clearTimeout(retryTimer)
    const delay = RESTORE_RETRY_DELAYS_MS[Math.min(retryCount, RESTORE_RETRY_DELAYS_MS.length - 1)]!
    retryCount += 1
    retryTimer = setTimeout(() => {
      retryTimer = null
      void restore()
    }, delay)
  }

  function restore(): Promise<void> {
    if (restoring) return restoring
    const since = generation
    const run = verifyStoredTokens().then((settled) => {
      if (!current(since)) return
      serviceUnreachable.value = !settled
      if (settled) {
        stopRestoreRetry()
        const waiting = afterReachable
        afterReachable = null
        if (!waiting) return
        if (user.value) waiting.action()
        else authPrompt.value = { open: true, pending: waiting.action, returnTo: waiting.returnTo }
        return
      }
      // Unsettled (the service could not say): the next call tries again.
      if (restoring === run) restoring = null
      scheduleRestoreRetry()
    })
    restoring = run
    return run
  }

  /** Resolves true when the state is decided, false when the service could not be asked. */
  async function verifyStoredTokens(): Promise<boolean> {
    if (!http.tokens.read()) {
      restored.value = true
      return true
    }
    const since = generation
    try {
      const me = await api.auth.me()
      if (!current(since)) return true
      user.value = me
      beginAccountSession()
      options.onTokenChange?.(http.tokens.read()?.accessToken ?? null)
      void refreshQuota()
      restored.value = true
      applyRealtimeRule()
      return true
    } catch (error) {
      if (!current(since)) return true
      if (error instanceof ApiError && error.status === 401) {
        http.tokens.write(null)
        user.value = null
        restored.value = true
        return true
      }
      return false
    }
  }

  function beginAccountSession(): void {
    const account = { accountId: accountId.value, ended: false }
    accountSession.value = Object.assign(account, { api: createApi(http, account) })
  }

  /**
   * A sign-in or sign-out decides the session: nothing kept is left to check, and the account
   * session that was signed in ends at once: its work sends nothing more and takes no new work.
   */
  function sessionDecided(): void {
    if (accountSession.value) accountSession.value.ended = true
    accountSession.value = null
    generation += 1
    stopRestoreRetry()
    serviceUnreachable.value = false
    afterReachable = null
  }

  function applyTokenSet(set: SignInTokens): void {
    sessionDecided()
    http.tokens.write({ accessToken: set.accessToken, refreshToken: set.refreshToken })
    options.onTokenChange?.(set.accessToken)
    user.value = set.user ?? null
    beginAccountSession()
    // The tokens came from the service: nothing stored is left to verify.
    restored.value = true
    restoring = Promise.resolve()
    void refreshQuota()
    applyRealtimeRule()
  }

  function signedOutLocally(): void {
    http.tokens.write(null)
    options.onTokenChange?.(null)
    user.value = null
    applyRealtimeRule()
  }

  /**
   * Runs one sign-in and applies its tokens, unless it was dismissed meanwhile: then its answer
   * is dropped (it rejects as cancelled), whatever the native side answered.
   */
  function runSignIn(returnTo: string | null, reauthorize: boolean): SignInAttempt {
    const attempt: SignInAttempt = { id: newSignInId(), dismissed: false, done: Promise.resolve() }
    attempt.done = (async () => {
      try {
        const set = await options.externalAuth.start(returnTo, reauthorize, attempt.id)
        if (attempt.dismissed) throw new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED')
        applyTokenSet(set)
      } finally {
        if (signingIn === attempt) signingIn = null
      }
    })()
    signingIn = attempt
    return attempt
  }

  /** Ends a sign-in under way: nothing it answers is applied. */
  function dismissSignIn(attempt: SignInAttempt): void {
    // Ended already (a second "Sign out" before the first cancel was answered): nothing more to ask.
    if (attempt.dismissed) return
    attempt.dismissed = true
    try {
      Promise.resolve(options.externalAuth.cancel(attempt.id)).catch(() => {
        // It had ended already.
      })
    } catch {
      // As above.
    }
  }

  async function loginWithQuillmere(): Promise<void> {
    const prompt = authPrompt.value
    // While a sign-in is under way (a switch's), no second one starts: the prompt waits for it.
    let attempt = signingIn
    if (!attempt) {
      attempt = runSignIn(prompt.returnTo, false)
      promptSignIn = attempt
    }
    try {
      await attempt.done
    } finally {
      if (promptSignIn === attempt) promptSignIn = null
    }
    // Closed meanwhile: its action is dropped with it.
    if (authPrompt.value !== prompt) return
    authPrompt.value = { open: false, pending: null, returnTo: null }
    prompt.pending?.()
  }

  async function switchAccount(): Promise<void> {
    const signOutsBefore = signOuts
    await leave()
    // "Sign out" was pressed while the switch was still signing out: its sign-in never opens.
    if (signOuts !== signOutsBefore) throw new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED')
    // A sign-in still under way is replaced, never applied after the switch's.
    if (signingIn) dismissSignIn(signingIn)
    await runSignIn(null, true).done
  }

  /** The user's sign-out: every sign-in under way that the user did not complete ends with it. */
  function logout(): Promise<void> {
    signOuts += 1
    if (signingIn) dismissSignIn(signingIn)
    return leave()
  }

  /**
   * Leaves the account session signed in: one decision about that session. Asked again while it
   * is under way, or after it while no sign-in came since, it joins the leaving already made.
   * Each step after a wait acts only while this decision is still the session's last one.
   */
  function leave(): Promise<void> {
    if (leaving && current(leaving.generation) && !accountSession.value) return leaving.done
    // The account's own tokens, taken before another sign-in can store its own.
    const own = http.tokens.read()
    sessionDecided()
    const since = generation
    const done = (async () => {
      try {
        await uploads.shutdown()
      } catch (error) {
        reportError(error, { source: 'feature:upload' })
      }
      // The service session ended is the one this sign-out is about, whoever signed in meanwhile.
      if (own) {
        try {
          await api.auth.logout(own.refreshToken, own.accessToken)
        } catch {
          // Signing out locally does not depend on the service.
        }
      }
      // A later sign-in owns the stored tokens and the shown user now.
      if (current(since)) signedOutLocally()
    })()
    leaving = { generation: since, done }
    return done
  }

  /**
   * The service no longer takes the session (the realtime channel says so, or a renewal was
   * refused): the account session ends at once, its uploads stop and stay pending for the
   * account, and the user is asked to sign in again. An account session already leaving (its
   * sign-out under way) is not lost again: that sign-out goes on as asked.
   */
  function sessionLost(): void {
    if (!accountSession.value) return
    sessionDecided()
    // Cancels at once; the account's tasks leave the queue once they have settled. A sign-out
    // asked for meanwhile joins this leaving instead of stopping them a second time.
    const done = uploads.shutdown('sessionLost').catch((error: unknown) => reportError(error, { source: 'feature:upload' }))
    leaving = { generation, done }
    signedOutLocally()
    if (!authPrompt.value.open) authPrompt.value = { open: true, pending: null, returnTo: null }
  }

  // A refused renewal clears the tokens: the account session signed in then is lost with them.
  // One with no account session (the check of kept tokens, a sign-out under way) decides itself.
  http.onRenewalRefused?.(sessionLost)

  async function refreshQuota(): Promise<boolean> {
    if (!user.value) return false
    const since = generation
    try {
      const next = await api.files.usage()
      if (!current(since) || !user.value) return false
      quota.value = next
      return true
    } catch {
      return false
    }
  }

  function refetchUser(): void {
    const since = generation
    api.auth.me().then(
      (me) => {
        if (current(since) && user.value) user.value = me
      },
      () => {
        // The next catch-up tries again.
      },
    )
  }

  function notifyListeners(): void {
    for (const listener of [...listeners]) {
      try {
        listener()
      } catch (error) {
        reportError(error)
      }
    }
  }

  function catchUp(): void {
    if (!user.value) return
    const now = Date.now()
    if (now - lastCatchUp < CATCH_UP_THROTTLE_MS) return
    lastCatchUp = now
    refetchUser()
    void refreshQuota()
    notifyListeners()
  }

  /** The channel is open exactly while a user is set and somebody listens for file changes. */
  function applyRealtimeRule(): void {
    const wanted = user.value !== null && listeners.size > 0
    if (wanted && !channel) {
      const id = ++channelSeq
      connected = false
      channel = { id, handle: connect(http, channelCallbacks(id), options.realtimeUrl, renewals) }
    } else if (!wanted && channel) {
      const { handle } = channel
      channel = null
      connected = false
      handle.close()
    }
    applyPollRule()
  }

  /** The poll runs exactly while the channel should be up but is not. */
  function applyPollRule(): void {
    const wanted = user.value !== null && listeners.size > 0 && !connected
    if (wanted && !pollTimer) {
      pollTimer = setInterval(() => {
        if (typeof document === 'undefined' || document.visibilityState === 'visible') catchUp()
      }, POLL_INTERVAL_MS)
    } else if (!wanted && pollTimer) {
      clearInterval(pollTimer)
      pollTimer = null
    }
  }

  /** Callbacks of one channel; they fall silent once that channel is no longer the session's. */
  function channelCallbacks(id: number): RealtimeCallbacks {
    const live = () => channel?.id === id
    return {
      onChanged: () => live() && notifyListeners(),
      onAccountChanged: () => {
        if (!live() || !user.value) return
        refetchUser()
        void refreshQuota()
      },
      onResync: () => live() && catchUp(),
      onConnectionChange: (isConnected) => {
        if (!live()) return
        connected = isConnected
        applyPollRule()
      },
      onSessionInvalid: () => live() && sessionLost(),
    }
  }

  if (typeof window !== 'undefined') {
    window.addEventListener('focus', catchUp)
    window.addEventListener('online', () => {
      if (serviceUnreachable.value) void restore()
    })
  }

  return {
    api,
    uploads,
    user: readonly(user) as Readonly<Ref<UserRecord | null>>,
    quota: readonly(quota) as Readonly<Ref<Quota>>,
    isLoggedIn,
    accountId,
    accountSession: computed(() => accountSession.value),
    restored: readonly(restored),
    serviceUnreachable: readonly(serviceUnreachable),
    authPrompt: readonly(authPrompt) as Readonly<Ref<AuthPrompt>>,
    restore,
    loginWithQuillmere,
    switchAccount,
    logout,
    refreshQuota,
    catchUp,
    async requireLogin(action, returnTo = null) {
      await restore()
      if (user.value !== null) {
        action()
        return
      }
      // A kept session the service could not check is no sign-out: the action waits for the
      // service instead of a new sign-in.
      if (serviceUnreachable.value) {
        afterReachable = { action, returnTo }
        return
      }
      authPrompt.value = { open: true, pending: action, returnTo }
    },
    dismissPrompt() {
      authPrompt.value = { open: false, pending: null, returnTo: null }
      // Only the prompt's own sign-in ends; a switch's it waited for goes on.
      const attempt = promptSignIn
      promptSignIn = null
      if (attempt && signingIn === attempt) dismissSignIn(attempt)
    },
    onFilesChanged(listener) {
      listeners.add(listener)
      applyRealtimeRule()
      return () => {
        if (!listeners.delete(listener)) return
        applyRealtimeRule()
      }
    },
  }
}
