import { afterEach, describe, expect, it } from 'vitest'
import { createDesktopExternalAuth, signInSettings } from '../src/frame/desktopAuth'
import { platformName } from '../src/frame/platformName'
import { ApiError } from '../src/api'
import { BUILD_EDITION, type ResolvedEdition } from '../src/editions'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'

afterEach(() => {
  delete window.__TESSARO__
})

describe('signInSettings', () => {
  it('removes every trailing "/" of the issuer and appends the discovery path', () => {
    const edition: ResolvedEdition = { ...BUILD_EDITION, ssoIssuer: 'https://id.example.test///' }
    expect(signInSettings(edition)).toEqual({
      apiBase: BUILD_EDITION.apiBase,
      issuer: 'https://id.example.test',
      discoveryUrl: 'https://id.example.test/api/sso/.well-known/openid-configuration',
      clientId: BUILD_EDITION.ssoDesktopClientId,
      desktopScheme: 'quillmere-tessaro-universal',
    })
  })

  it('points this build at the local stand-in service', () => {
    expect(signInSettings(BUILD_EDITION)).toMatchObject({
      apiBase: 'https://localhost:47443/v1',
      issuer: 'https://localhost:47443',
      discoveryUrl: 'https://localhost:47443/api/sso/.well-known/openid-configuration',
      clientId: 'tessaro-desktop',
    })
  })
})

describe('desktop sign-in', () => {
  const auth = () => createDesktopExternalAuth(signInSettings(BUILD_EDITION))

  it('refuses outside the desktop program with SSO_DESKTOP_UNAVAILABLE', async () => {
    const failure = await auth()
      .start(null)
      .catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(ApiError)
    expect(failure).toMatchObject({ status: 0, message: 'Desktop SSO requires the native app', code: 'SSO_DESKTOP_UNAVAILABLE' })
  })

  it('invokes sso_login with the edition settings and resolves with its token set', async () => {
    const tokens = { accessToken: 'a', refreshToken: 'r', user: { nickname: 'n' } }
    const fake = installFakeBridge(window, { answers: { sso_login: tokens } })
    await expect(auth().start('/files', true)).resolves.toEqual(tokens)
    expect(fake.callsOf('sso_login')[0].args).toEqual({ ...signInSettings(BUILD_EDITION), reauthorize: true })
    await auth().start(null)
    expect((fake.callsOf('sso_login')[1].args as { reauthorize: boolean }).reauthorize).toBe(false)
  })

  it.each([
    ['SSO_CANCELLED', new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED')],
    ['DESKTOP_SCHEME_INVALID', 'DESKTOP_SCHEME_INVALID'],
    ['网络请求失败，请稍后重试', '网络请求失败，请稍后重试'],
  ])('turns the rejection %s into %o', async (rejection, expected) => {
    installFakeBridge(window, { rejections: { sso_login: rejection } })
    const failure = await auth()
      .start(null)
      .catch((e: unknown) => e)
    expect(failure).toEqual(expected)
    if (expected instanceof ApiError) expect(failure).toMatchObject({ status: 0, code: expected.code })
  })

  it('cancels through sso_cancel on the desktop only', async () => {
    expect(auth().cancel()).toBeUndefined()
    const fake = installFakeBridge(window, { answers: { sso_cancel: null } })
    await auth().cancel()
    expect(fake.callsOf('sso_cancel')).toHaveLength(1)
  })

  it('names the sign-in it starts, and the one a cancel ends', async () => {
    const fake = installFakeBridge(window, { answers: { sso_login: { accessToken: 'a', refreshToken: 'r' }, sso_cancel: null } })
    await auth().start(null, false, 'sign-in-1')
    await auth().cancel('sign-in-1')
    expect((fake.callsOf('sso_login')[0].args as { signInId: string }).signInId).toBe('sign-in-1')
    expect(fake.callsOf('sso_cancel')[0].args).toEqual({ signInId: 'sign-in-1' })
  })
})

describe('platformName', () => {
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15'
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)'
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0'
  it.each([
    [true, linux, 'linux'],
    [true, mac, 'macos'],
    [true, windows, 'windows'],
    [false, linux, 'web'],
    [false, mac, 'web'],
  ])('desktop %s, %s → %s', (desktop, ua, expected) => {
    expect(platformName(desktop, ua)).toBe(expected)
  })
})
