import { computed, inject, readonly, shallowRef, type ComputedRef, type InjectionKey, type Ref } from 'vue'
import { createApi, type Api, type HttpClient } from '../api'
import { setApiProbeUrl } from '../connectivity'

// The session: the service API, the signed-in user and the sign-in prompt. This module is
// the entry point the frame uses; signing in, restoring stored tokens, the realtime channel
// and the upload queue arrive with the session work. Until then nobody is signed in.

export interface SignInTokens {
  accessToken: string
  refreshToken: string
  user?: unknown
}

export interface ExternalAuth {
  start(returnTo?: string | null, reauthorize?: boolean): Promise<SignInTokens>
  cancel(): Promise<unknown> | void
}

export interface SessionOptions {
  externalAuth: ExternalAuth
}

export interface AuthPrompt {
  open: boolean
  pending: (() => void) | null
  returnTo: string | null
}

export interface Session {
  api: Api
  user: Readonly<Ref<unknown | null>>
  isLoggedIn: ComputedRef<boolean>
  restored: Readonly<Ref<boolean>>
  authPrompt: Readonly<Ref<AuthPrompt>>
  restore(): Promise<void>
  requireLogin(action: () => void, returnTo?: string | null): Promise<void>
  dismissPrompt(): void
  catchUp(): void
}

export const SESSION_KEY: InjectionKey<Session> = Symbol('tessaro.session')

export function useSession(): Session {
  const session = inject(SESSION_KEY, undefined)
  if (!session) throw new Error('useSession() 必须在宿主 provide(SESSION_KEY, session) 之后调用')
  return session
}

export function createSession(http: HttpClient, options: SessionOptions): Session {
  const api = createApi(http)
  setApiProbeUrl(`${http.baseUrl}/__connectivity_probe__`)
  const user = shallowRef<unknown | null>(null)
  const restored = shallowRef(false)
  const authPrompt = shallowRef<AuthPrompt>({ open: false, pending: null, returnTo: null })
  const isLoggedIn = computed(() => user.value !== null)

  async function restore(): Promise<void> {
    restored.value = true
  }

  return {
    api,
    user: readonly(user),
    isLoggedIn,
    restored: readonly(restored),
    authPrompt: readonly(authPrompt) as Readonly<Ref<AuthPrompt>>,
    restore,
    async requireLogin(action, returnTo = null) {
      await restore()
      if (user.value !== null) {
        action()
        return
      }
      authPrompt.value = { open: true, pending: action, returnTo }
    },
    dismissPrompt() {
      authPrompt.value = { open: false, pending: null, returnTo: null }
      void options.externalAuth.cancel()
    },
    catchUp() {
      // Nothing to bring up to date while nobody is signed in, which is always the case until
      // signing in arrives with the session work.
    },
  }
}
