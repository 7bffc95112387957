import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { ApiError } from '../src/api'
import { installI18n, MESSAGES } from '../src/i18n'
import { createSession, LEGAL_CONSENT_KEY, SESSION_KEY, type SignInTokens } from '../src/session'
import TsAuthDialog from '../src/session/TsAuthDialog.vue'
import { memoryStore } from './support/recordingServer'

let wrapper: VueWrapper | undefined

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
  localStorage.clear()
})

async function openDialog(start: () => Promise<SignInTokens>, locale: 'zh-CN' | 'en' = 'zh-CN') {
  const http = {
    baseUrl: 'https://svc.test/v1',
    tokens: memoryStore(),
    refresh: vi.fn(),
    request: vi.fn(() => new Promise(() => {})),
  }
  const cancel = vi.fn(async () => null)
  const session = createSession(http as never, { externalAuth: { start, cancel }, connect: () => ({ close() {} }) })
  const action = vi.fn()
  await session.requireLogin(action, '/files')
  wrapper = mount(TsAuthDialog, {
    props: { edition: 'cn' },
    global: { plugins: [installI18n(locale)], provide: { [SESSION_KEY as symbol]: session } },
    attachTo: document.body,
  })
  await flushPromises()
  await nextTick()
  return { session, cancel, action }
}

const dialog = () => document.querySelector('[data-auth-dialog]') as HTMLElement | null
const box = () => dialog()!.querySelector('[data-auth-consent-box]') as HTMLInputElement
const submit = () => dialog()!.querySelector('[data-auth-submit]') as HTMLButtonElement
const errorLine = () => dialog()!.querySelector('[data-auth-error]')?.textContent?.trim() ?? null

async function tick() {
  await flushPromises()
  await nextTick()
}

describe('TsAuthDialog', () => {
  it('shows the texts and the three agreements, and starts unchecked without stored consent', async () => {
    await openDialog(() => new Promise(() => {}))
    expect(dialog()!.textContent).toContain('欢迎回来')
    expect(dialog()!.textContent).toContain('将在 Quillmere 完成登录或注册，并授权云盘读取基本账号信息。')
    const consentLine = dialog()!.querySelector('[data-auth-consent]')!.textContent!.replace(/\s+/g, '')
    expect(consentLine).toBe('我已阅读并同意《用户协议》《隐私协议》《消费协议》')
    const links = [...dialog()!.querySelectorAll('[data-auth-legal]')].map((a) => [a.getAttribute('href'), a.getAttribute('target')])
    expect(links).toEqual([
      ['https://localhost:47443/terms', '_blank'],
      ['https://localhost:47443/privacy', '_blank'],
      ['https://localhost:47443/consumer', '_blank'],
    ])
    expect(box().checked).toBe(false)
    expect(submit().disabled).toBe(true)
    expect(submit().textContent?.trim()).toBe('通过 Quillmere 登录')
  })

  it('separates the agreements with a comma in English', async () => {
    await openDialog(() => new Promise(() => {}), 'en')
    const pieces = [...dialog()!.querySelector('[data-auth-consent]')!.children].map((el) => el.textContent!.trim())
    const { terms, privacy, consumer } = MESSAGES.en.legal
    expect(pieces).toEqual(['I have read and agree to the', terms, ',', privacy, ',', consumer])
  })

  it.each([
    ['the version in force', '2026-11-04', true],
    ['another version', '2025-01-01', false],
  ])('with consent to %s stored the box opens %s', async (_name, stored, checked) => {
    localStorage.setItem(LEGAL_CONSENT_KEY, stored)
    await openDialog(() => new Promise(() => {}))
    expect(box().checked).toBe(checked)
  })

  it('signs in: stores the consent, shows the busy label, then closes and runs the pending action', async () => {
    let finish: (tokens: SignInTokens) => void = () => {}
    const { session, action } = await openDialog(() => new Promise((resolve) => (finish = resolve)))
    box().click()
    await tick()
    submit().click()
    await tick()
    expect(localStorage.getItem(LEGAL_CONSENT_KEY)).toBe('2026-11-04')
    expect(submit().textContent?.trim()).toBe('正在打开 Quillmere…')
    expect(submit().disabled).toBe(true)
    finish({ accessToken: 'A', refreshToken: 'R', user: { nickname: 'Ann' } })
    await tick()
    expect(session.user.value).toEqual({ nickname: 'Ann' })
    expect(action).toHaveBeenCalledTimes(1)
    expect(session.authPrompt.value.open).toBe(false)
  })

  it('shows a sign-in failure through its catalogue text and keeps the dialog open', async () => {
    const { session } = await openDialog(() => Promise.reject(new ApiError(0, 'SSO_LOOPBACK_TIMEOUT', 'SSO_LOOPBACK_TIMEOUT')))
    box().click()
    await tick()
    submit().click()
    await tick()
    expect(errorLine()).toBe('等待浏览器授权超时，请重新发起登录。')
    expect(session.authPrompt.value.open).toBe(true)
    expect(submit().disabled).toBe(false)
  })

  it('shows a rejection text without the SSO_ prefix unchanged', async () => {
    await openDialog(() => Promise.reject('DESKTOP_SCHEME_INVALID'))
    box().click()
    await tick()
    submit().click()
    await tick()
    expect(errorLine()).toBe('DESKTOP_SCHEME_INVALID')
  })

  it('unchecking the box never removes the stored consent', async () => {
    localStorage.setItem(LEGAL_CONSENT_KEY, '2026-11-04')
    await openDialog(() => new Promise(() => {}))
    box().click()
    await tick()
    expect(box().checked).toBe(false)
    expect(submit().disabled).toBe(true)
    expect(localStorage.getItem(LEGAL_CONSENT_KEY)).toBe('2026-11-04')
  })

  it('closing it dismisses the prompt and cancels the native sign-in it started', async () => {
    const { session, cancel, action } = await openDialog(() => new Promise(() => {}))
    box().click()
    await tick()
    submit().click()
    await tick()
    ;(dialog()!.querySelector('[data-action="close"]') as HTMLButtonElement).click()
    await tick()
    expect(cancel).toHaveBeenCalledTimes(1)
    expect(cancel).toHaveBeenCalledWith(expect.any(String))
    expect(session.authPrompt.value).toEqual({ open: false, pending: null, returnTo: null })
    expect(action).not.toHaveBeenCalled()
  })
})

describe('auth catalogue', () => {
  it('holds the sign-in dialog keys in both languages', () => {
    const keys = (tree: object, prefix = ''): string[] => Object.entries(tree).flatMap(([k, v]) => (typeof v === 'string' ? [prefix + k] : keys(v, `${prefix}${k}.`)))
    const expected = ['title', 'ssoDescription', 'ssoButton', 'submit.loading', 'legal.intro', 'legal.bracketOpen', 'legal.bracketClose', 'legal.sep', 'legal.required']
    expect(keys(MESSAGES['zh-CN'].auth).sort()).toEqual([...expected].sort())
    expect(keys(MESSAGES.en.auth).sort()).toEqual([...expected].sort())
  })
})
