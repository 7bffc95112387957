import { ApiError } from '../api'
import { invoke, isDesktop } from '../platform'
import type { ExternalAuth, SignInTokens } from '../session'
import type { ResolvedEdition } from '../editions'

/** The sign-in settings the edition gives the desktop sign-in command. */
export interface SignInSettings {
  apiBase: string
  issuer: string
  discoveryUrl: string
  clientId: string
  desktopScheme: string
}

export function signInSettings(edition: ResolvedEdition): SignInSettings {
  const issuer = edition.ssoIssuer.replace(/\/+$/, '')
  return {
    apiBase: edition.apiBase,
    issuer,
    discoveryUrl: issuer + edition.ssoDiscoveryPath,
    clientId: edition.ssoDesktopClientId,
    desktopScheme: edition.desktopScheme,
  }
}

/** Sign-in through the system browser, run by the desktop program's `sso_login`. */
export function createDesktopExternalAuth(settings: SignInSettings): ExternalAuth {
  return {
    async start(_returnTo, reauthorize = false, signInId) {
      if (!isDesktop()) throw new ApiError(0, 'Desktop SSO requires the native app', 'SSO_DESKTOP_UNAVAILABLE')
      try {
        return await invoke<SignInTokens>('sso_login', { ...settings, reauthorize, ...(signInId ? { signInId } : {}) })
      } catch (rejection) {
        if (typeof rejection === 'string' && rejection.startsWith('SSO_')) throw new ApiError(0, rejection, rejection)
        throw rejection
      }
    },
    cancel(signInId) {
      if (!isDesktop()) return
      return invoke('sso_cancel', signInId ? { signInId } : undefined)
    },
  }
}
