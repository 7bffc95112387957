import { localStore } from '../platform/localStore'

export interface TokenSet {
  accessToken: string
  refreshToken: string
  /** Always 0: the client never looks at expiry and relies on 401 answers. */
  expiresIn: number
}

export interface TokenStore {
  read(): TokenSet | undefined
  /** Stores both tokens, or removes both when given nothing. */
  write(tokens: { accessToken: string; refreshToken: string } | null | undefined): void
}

/** The session's two tokens in local storage under "<prefix>.access" and "<prefix>.refresh". */
export function createTokenStore(prefix = 'ts'): TokenStore {
  const accessKey = `${prefix}.access`
  const refreshKey = `${prefix}.refresh`
  return {
    read() {
      const store = localStore()
      if (!store) return undefined
      const accessToken = store.getItem(accessKey)
      const refreshToken = store.getItem(refreshKey)
      if (!accessToken || !refreshToken) return undefined
      return { accessToken, refreshToken, expiresIn: 0 }
    },
    write(tokens) {
      const store = localStore()
      if (!store) return
      if (tokens) {
        store.setItem(accessKey, tokens.accessToken)
        store.setItem(refreshKey, tokens.refreshToken)
      } else {
        store.removeItem(accessKey)
        store.removeItem(refreshKey)
      }
    },
  }
}

/** The `sub` claim of a JWT access token (the account's id), or null when it has none. */
export function tokenSubject(accessToken: string | null | undefined): string | null {
  try {
    const payload = accessToken?.split('.')[1]
    if (!payload) return null
    const base64 = payload
      .replace(/-/g, '+')
      .replace(/_/g, '/')
      .padEnd(Math.ceil(payload.length / 4) * 4, '=')
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))
    const claims = JSON.parse(new TextDecoder().decode(bytes)) as { sub?: unknown }
    return typeof claims.sub === 'string' && claims.sub !== '' ? claims.sub : null
  } catch {
    return null
  }
}
