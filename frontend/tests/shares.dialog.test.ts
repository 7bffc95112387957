import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick, shallowRef } from 'vue'
import { ApiError, type CreateShareBody, type Share } from '../src/api'
import type { Toast } from '../src/components/toast'
import { installI18n, translate } from '../src/i18n'
import { PAGE_ACCOUNT_KEY } from '../src/session'
import { SIMPLE_ACCESS_CODES } from '../src/shares/accessCode'
import { shareCopyText, useShareDialog } from '../src/shares/shareDialog'
import TsShareDialog from '../src/shares/TsShareDialog.vue'
import { heldCalls } from './support/deferred'

installI18n('zh-CN')
const t = (key: string, params?: Record<string, unknown>) => translate(key, params)
const BASE = 'https://web.example.test'

function share(id: string, changes: Partial<Share> = {}): Share {
  return {
    id,
    token: `tok ${id}/+`,
    nodeId: 'n1',
    status: 'ACTIVE',
    allowDownload: true,
    hasPassword: true,
    password: '123456',
    viewCount: 3,
    downloadCount: 1,
    expiresAt: null,
    ...changes,
  }
}

function setup() {
  const active = heldCalls<{ items: Share[] }>()
  const create = heldCalls<Share>()
  const toasts: Toast[] = []
  const saved: Share[] = []
  const report = vi.fn()
  const clipboard: string[] = []
  const writeClipboard = vi.fn(async (produce: () => Promise<string>) => {
    const text = await produce()
    clipboard.push(text)
    return text
  })
  const dialog = useShareDialog({
    api: { shares: { activeForNode: active.fn as (id: string) => Promise<{ items: Share[] }>, create: create.fn as (body: CreateShareBody) => Promise<Share> } },
    saved: (value) => saved.push(value),
    toasts: { add: (toast) => (toasts.push(toast), 'id') },
    t,
    reportError: report,
    writeClipboard,
  })
  return { dialog, active, create, toasts, saved, report, clipboard, writeClipboard }
}

describe('share dialog', () => {
  it('loads the live links on opening; an older answer never replaces a newer one', async () => {
    const { dialog, active } = setup()
    dialog.opened({ id: 'n1', name: 'a.txt' })
    expect(dialog.loading.value).toBe(true)
    void dialog.load()
    active.calls[1].answer.resolve({ items: [share('new')] })
    active.calls[0].answer.resolve({ items: [share('old')] })
    await flushPromises()
    expect(active.calls.map((call) => call.args)).toEqual([['n1'], ['n1']])
    expect(dialog.shares.value.map((s) => s.id)).toEqual(['new'])
    expect(dialog.loading.value).toBe(false)
  })

  it.each([
    ['a service error is shown, not reported', new ApiError(404, '节点不存在', 'NODE_NOT_FOUND'), '节点不存在', 0],
    ['an unexpected error is shown and reported', new TypeError('boom'), 'boom', 1],
  ])('%s', async (_name, failure, text, reports) => {
    const { dialog, active, report } = setup()
    dialog.opened({ id: 'n1', name: 'a.txt' })
    active.calls[0].answer.reject(failure)
    await flushPromises()
    expect(dialog.error.value).toBe(text)
    expect(report).toHaveBeenCalledTimes(reports)
    if (reports) expect(report.mock.calls[0][1]).toEqual({ source: 'feature:shares' })
  })

  it('switching to the simple mode twice never offers the same easy code twice in a row', () => {
    const { dialog } = setup()
    dialog.opened({ id: 'n1', name: 'a.txt' })
    dialog.startCreate()
    dialog.setPasswordMode('simple')
    const first = dialog.form.password
    dialog.setPasswordMode('simple')
    expect(SIMPLE_ACCESS_CODES).toContain(first)
    expect(SIMPLE_ACCESS_CODES).toContain(dialog.form.password)
    expect(dialog.form.password).not.toBe(first)
    expect(dialog.form.passwordChanged).toBe(true)
    dialog.setPasswordMode('none')
    expect(dialog.form.password).toBe('')
    dialog.regenerate()
    expect(dialog.form.password).toBe('')
    dialog.setPasswordMode('random')
    expect(dialog.form.password).toMatch(/^[0-9]{6}$/)
  })

  it('creates, returns to the list, reloads it, tells the page and shows the toast', async () => {
    const { dialog, active, create, toasts, saved } = setup()
    dialog.opened({ id: 'n1', name: 'a.txt' })
    active.calls[0].answer.resolve({ items: [] })
    dialog.startCreate()
    dialog.setPasswordMode('none')
    const pending = dialog.create()
    expect(dialog.saving.value).toBe(true)
    // A second press while saving does nothing.
    void dialog.create()
    expect(create.calls).toHaveLength(1)
    expect(create.calls[0].args).toEqual([{ nodeId: 'n1', password: null, expiresAt: null, allowDownload: true }])
    const made = share('s1', { hasPassword: false, password: null })
    create.calls[0].answer.resolve(made)
    await flushPromises()
    expect(dialog.mode.value).toBe('list')
    expect(active.calls).toHaveLength(2)
    active.calls[1].answer.resolve({ items: [made] })
    await pending
    expect(saved).toEqual([made])
    expect(toasts).toEqual([{ status: 'success', title: '分享已创建' }])
    expect(dialog.saving.value).toBe(false)
    expect(dialog.shares.value).toEqual([made])
  })

  it('drops the answer of a creation when the dialog closes meanwhile: no toast, no saved event', async () => {
    const { dialog, active, create, toasts, saved } = setup()
    dialog.opened({ id: 'n1', name: 'a.txt' })
    active.calls[0].answer.resolve({ items: [] })
    dialog.startCreate()
    const pending = dialog.create()
    dialog.closed()
    create.calls[0].answer.resolve(share('s1'))
    await pending
    expect(saved).toEqual([])
    expect(toasts).toEqual([])
    expect(active.calls).toHaveLength(1)
  })

  it('drops a failure of a superseded creation, and shows the newest one with its text', async () => {
    const { dialog, active, create, toasts, report } = setup()
    dialog.opened({ id: 'n1', name: 'a.txt' })
    active.calls[0].answer.resolve({ items: [] })
    dialog.startCreate()
    const first = dialog.create()
    dialog.opened({ id: 'n1', name: 'a.txt' })
    dialog.startCreate()
    const second = dialog.create()
    create.calls[0].answer.reject(new TypeError('old'))
    create.calls[1].answer.reject(new ApiError(400, '到期时间必须晚于当前时间。', 'SHARE_TIME_INVALID'))
    await Promise.all([first, second])
    expect(toasts).toEqual([{ status: 'error', title: '创建分享失败', description: '到期时间必须晚于当前时间。' }])
    expect(report).not.toHaveBeenCalled()
    expect(dialog.saving.value).toBe(false)
  })

  it.each([
    ['a bad code', { password: '12' }, '访问密码必须为 6 位纯数字。'],
    ['a scheduled start without a time', { startsMode: 'scheduled' as const }, '请填写 6 位数字密码，并完整选择指定的日期与时间。'],
    [
      'an expiry before the start',
      { startsMode: 'scheduled' as const, startsAt: '2030-01-02T00:00', expiresMode: 'scheduled' as const, expiresAt: '2030-01-01T00:00' },
      '到期时间必须晚于生效时间。',
    ],
  ])('refuses %s with an error toast and no request', async (_name, changes, title) => {
    const { dialog, create, toasts } = setup()
    dialog.opened({ id: 'n1', name: 'a.txt' })
    dialog.startCreate()
    Object.assign(dialog.form, changes)
    await dialog.create()
    expect(create.calls).toHaveLength(0)
    expect(toasts).toEqual([{ status: 'error', title }])
  })

  it('copies the link, the code and both, marking the button', async () => {
    const { dialog, clipboard, toasts } = setup()
    const item = share('s1')
    for (const kind of ['link', 'password', 'combined'] as const) await dialog.copy(item, kind, BASE)
    expect(clipboard).toEqual(['https://web.example.test/shares/tok%20s1%2F%2B', '123456', '分享链接：https://web.example.test/shares/tok%20s1%2F%2B\n访问密码：123456'])
    expect(dialog.copied.value).toEqual({ shareId: 's1', kind: 'combined' })
    expect(toasts.map((toast) => toast.title)).toEqual(['已复制', '已复制', '已复制'])
  })

  it('shows the clipboard failure', async () => {
    const { dialog, writeClipboard, toasts } = setup()
    writeClipboard.mockRejectedValueOnce(new DOMException('denied', 'NotAllowedError'))
    await dialog.copy(share('s1'), 'link', BASE)
    expect(toasts).toEqual([{ status: 'error', title: '复制失败，请检查剪贴板权限' }])
    expect(dialog.copied.value).toBeNull()
  })

  it('has no code text for a share whose code cannot be read', () => {
    expect(shareCopyText('password', 'L', null, t)).toBeNull()
    expect(shareCopyText('combined', 'L', '', t)).toBeNull()
    expect(shareCopyText('link', 'L', null, t)).toBe('L')
  })
})

describe('TsShareDialog', () => {
  let wrapper: VueWrapper | undefined
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    document.body.innerHTML = ''
  })

  async function mountDialog(items: Share[]) {
    const api = { shares: { activeForNode: vi.fn(async () => ({ items })), create: vi.fn() } }
    wrapper = mount(TsShareDialog, {
      props: { baseUrl: BASE, target: { id: 'n1', name: '报告.pdf', type: 'FILE', mimeType: 'application/pdf' }, open: true },
      global: { plugins: [installI18n('zh-CN')], provide: { [PAGE_ACCOUNT_KEY as symbol]: shallowRef({ accountId: 'A', ended: false, api }) } },
      attachTo: document.body,
    })
    await flushPromises()
    return api
  }
  const $ = (selector: string) => document.querySelector(selector) as HTMLElement | null
  const $$ = (selector: string) => [...document.querySelectorAll(selector)] as HTMLElement[]

  it('lists the live links with their badges, codes and counts', async () => {
    await mountDialog([share('a', { status: 'PENDING', expiresAt: null }), share('b', { hasPassword: false, password: null }), share('c', { password: null })])
    expect($('[data-dialog="share"]')?.textContent).toContain('有效分享链接')
    const cards = $$('[data-share-card]')
    expect(cards.map((card) => card.querySelector('[data-share-badge]')?.textContent?.trim())).toEqual(['待生效', '生效', '生效'])
    expect(cards.map((card) => card.querySelector('[data-share-code-badge]')?.textContent?.trim())).toEqual(['密码保护', '无密码', '密码保护'])
    expect(cards[0].querySelector('[data-share-expiry]')?.textContent).toBe('到期：永久')
    expect(cards[0].querySelector('[data-share-password]')?.textContent).toBe('访问密码：123456')
    expect(cards[2].querySelector('[data-share-legacy]')?.textContent).toBe('旧密码无法恢复，请创建新链接。')
    expect(cards[0].querySelector('[data-share-stats]')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('3 次预览 / 1 次下载')
    const disabled = (card: HTMLElement) => ['link', 'password', 'combined'].map((kind) => (card.querySelector(`[data-copy="${kind}"]`) as HTMLButtonElement).disabled)
    expect(disabled(cards[0])).toEqual([false, false, false])
    expect(disabled(cards[1])).toEqual([false, true, true])
    expect(disabled(cards[2])).toEqual([false, true, true])
    // Live-list mode: one close button, no cancel.
    expect($('[data-dialog="share"] [data-action="cancel"]')).toBeNull()
    expect($('[data-dialog="share"] [data-action="confirm"]')?.textContent?.trim()).toBe('关闭')
  })

  it('shows the note without live links, and the form behind the advanced entry', async () => {
    await mountDialog([])
    expect($('[data-share-none]')?.textContent).toBe('暂无有效分享，请通过下方高级入口创建。')
    $('[data-action="create-another"]')!.click()
    await nextTick()
    expect($('[data-dialog="share"]')?.getAttribute('data-mode')).toBe('create')
    expect($('[data-dialog="share"] [data-action="confirm"]')?.textContent?.trim()).toBe('创建分享')
    expect($('[data-dialog="share"] [data-action="cancel"]')).not.toBeNull()
    expect(($('[data-code-mode="random"]') as HTMLInputElement).checked).toBe(true)
    expect(($('[data-code-field]') as HTMLInputElement).value).toMatch(/^[0-9]{6}$/)
  })

  it('keeps the first six digits of a pasted text and marks a short code invalid', async () => {
    await mountDialog([])
    $('[data-action="create-another"]')!.click()
    await nextTick()
    const field = $('[data-code-field]') as HTMLInputElement
    field.value = '12a45678'
    field.dispatchEvent(new Event('input'))
    await nextTick()
    expect(field.value).toBe('124567')
    expect($('[data-code-invalid]')).toBeNull()
    field.value = '12x'
    field.dispatchEvent(new Event('input'))
    await nextTick()
    expect(field.value).toBe('12')
    expect($('[data-code-invalid]')?.textContent).toBe('访问密码必须为 6 位纯数字。')
    expect(($('[data-dialog="share"] [data-action="confirm"]') as HTMLButtonElement).disabled).toBe(true)
    ;($('[data-code-mode="none"]') as HTMLInputElement).click()
    await nextTick()
    expect(field.value).toBe('')
    expect(field.disabled).toBe(true)
    expect(($('[data-dialog="share"] [data-action="confirm"]') as HTMLButtonElement).disabled).toBe(false)
    ;($('[data-expires="scheduled"]') as HTMLInputElement).click()
    await nextTick()
    expect(($('[data-dialog="share"] [data-action="confirm"]') as HTMLButtonElement).disabled).toBe(true)
  })
})
