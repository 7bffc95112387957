import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { effectScope, shallowRef } from 'vue'
import { ApiError, type Share, type ShareList, type ShareStatus } from '../src/api'
import type { Toast } from '../src/components/toast'
import { installI18n, translate } from '../src/i18n'
import { PAGE_ACCOUNT_KEY } from '../src/session'
import type { DownloadableNode } from '../src/transfer'
import { previewableFiles, useSharesView } from '../src/shares/sharesView'
import TsSharesView from '../src/shares/TsSharesView.vue'
import { heldCalls } from './support/deferred'

installI18n('zh-CN')
const t = (key: string, params?: Record<string, unknown>) => translate(key, params)
const BASE = 'https://web.example.test'

function share(id: string, changes: Partial<Share> = {}): Share {
  return {
    id,
    token: `t-${id}`,
    nodeId: `n-${id}`,
    rootType: 'FILE',
    rootName: `${id}.txt`,
    path: `/${id}.txt`,
    file: { id: `n-${id}`, name: `${id}.txt`, type: 'FILE', parentId: null, mimeType: 'text/plain' },
    status: 'ACTIVE',
    allowDownload: true,
    hasPassword: true,
    viewCount: 0,
    downloadCount: 0,
    createdAt: '2026-12-01T08:00:00.000Z',
    startsAt: null,
    expiresAt: null,
    revokedAt: null,
    ...changes,
  }
}

function setup() {
  const list = heldCalls<ShareList>()
  const api = {
    files: { accessUrl: vi.fn(async (id: string) => ({ url: `https://storage.test/${id}?sig=1`, expiresIn: 900 })) },
    shares: {
      list: vi.fn(list.fn) as unknown as (status?: ShareStatus | null, skip?: number, take?: number) => Promise<ShareList>,
      copyCredentials: vi.fn(async (_id: string): Promise<{ password: string | null }> => ({ password: '654321' })),
      revoke: vi.fn(async (_id: string): Promise<unknown> => undefined),
    },
  }
  const toasts: Toast[] = []
  const report = vi.fn()
  const clipboard: string[] = []
  const transfer = { download: vi.fn(async (_node: DownloadableNode) => undefined) }
  const scope = effectScope()
  const view = scope.run(() =>
    useSharesView({
      api,
      baseUrl: BASE,
      transfer,
      toasts: { add: (toast) => (toasts.push(toast), 'id') },
      t,
      reportError: report,
      writeClipboard: async (produce) => {
        const text = await produce()
        clipboard.push(text)
        return text
      },
    }),
  )!
  return { view, api, list, toasts, report, clipboard, scope, transfer }
}

describe('shares page', () => {
  it('asks for the chosen status, none for "all", from page 1, with the answer\'s counts', async () => {
    const { view, list } = setup()
    view.start()
    expect(list.calls[0].args).toEqual(['ACTIVE', 0, 50])
    list.calls[0].answer.resolve({ items: [share('a')], total: 1, counts: { ALL: 3, ACTIVE: 1, REVOKED: 2 } })
    await flushPromises()
    expect(view.countOf('ALL')).toBe('3')
    expect(view.countOf('REVOKED')).toBe('2')
    expect(view.countOf('BLOCKED')).toBe('—')

    view.setFilter('')
    view.setFilter('EXPIRED')
    expect(list.calls.slice(1).map((call) => call.args)).toEqual([
      [null, 0, 50],
      ['EXPIRED', 0, 50],
    ])
    list.calls[2].answer.resolve({ items: [], total: 0, counts: { ALL: 4, EXPIRED: 0 } })
    list.calls[1].answer.resolve({ items: [share('old')], total: 1, counts: { ALL: 99 } })
    await flushPromises()
    // The older answer was dropped, its counts with it.
    expect(view.countOf('ALL')).toBe('4')
    expect(view.list.items.value).toEqual([])
  })

  it('reports an unexpected load failure and shows every failure', async () => {
    const { view, list, toasts, report } = setup()
    view.start()
    list.calls[0].answer.reject(new ApiError(500, '服务端错误'))
    await flushPromises()
    view.setFilter('')
    list.calls[1].answer.reject(new TypeError('bad json'))
    await flushPromises()
    expect(toasts).toEqual([
      { status: 'error', title: '加载分享失败', description: '服务端错误' },
      { status: 'error', title: '加载分享失败', description: 'bad json' },
    ])
    expect(report).toHaveBeenCalledTimes(1)
    expect(report.mock.calls[0][1]).toEqual({ source: 'feature:shares' })
  })

  it('copies the link without asking the service, and the code fetched from it', async () => {
    const { view, api, clipboard, toasts } = setup()
    await view.copy(share('a'), 'link')
    await view.copy(share('a'), 'password')
    await view.copy(share('a'), 'combined')
    expect(clipboard).toEqual(['https://web.example.test/shares/t-a', '654321', '分享链接：https://web.example.test/shares/t-a\n访问密码：654321'])
    expect(api.shares.copyCredentials.mock.calls).toEqual([['a'], ['a']])
    expect(toasts).toEqual(Array(3).fill({ status: 'success', title: '已复制', description: 'a.txt' }))
  })

  it('fails to copy the code of a share whose code cannot be read any more', async () => {
    const { view, api, clipboard, toasts, report } = setup()
    api.shares.copyCredentials.mockResolvedValueOnce({ password: null })
    await view.copy(share('a'), 'password')
    expect(clipboard).toEqual([])
    expect(toasts).toEqual([{ status: 'error', title: '复制失败，请检查剪贴板权限', description: '旧密码无法恢复，请创建新链接。' }])
    expect(report).not.toHaveBeenCalled()
  })

  it('revokes: closes the confirmation, reloads quietly and names the share', async () => {
    const { view, api, list, toasts } = setup()
    view.start()
    list.calls[0].answer.resolve({ items: [share('a')], total: 1, counts: {} })
    await flushPromises()
    view.openRevoke(share('a'))
    await view.confirmRevoke()
    expect(api.shares.revoke).toHaveBeenCalledWith('a')
    expect(view.revokeDialog.open).toBe(false)
    expect(list.calls).toHaveLength(2)
    expect(view.list.loading.value).toBe(false)
    expect(toasts).toEqual([{ status: 'success', title: '分享已撤销', description: 'a.txt' }])
  })

  it('drops the answer of a revoke whose confirmation was closed meanwhile, and ignores a second confirm', async () => {
    const { view, api, list, toasts } = setup()
    const held = heldCalls<unknown>()
    api.shares.revoke = vi.fn(held.fn) as unknown as typeof api.shares.revoke
    view.openRevoke(share('a'))
    const first = view.confirmRevoke()
    void view.confirmRevoke()
    expect(held.calls).toHaveLength(1)
    expect(view.revoking.value).toBe(true)
    view.revokeDialog.open = false
    expect(view.revoking.value).toBe(false)
    held.calls[0].answer.resolve(undefined)
    await first
    expect(toasts).toEqual([])
    expect(list.calls).toHaveLength(0)
  })

  it('keeps the confirmation open on a failure and shows it', async () => {
    const { view, api, toasts, report } = setup()
    api.shares.revoke = vi.fn(async () => {
      throw new ApiError(404, '分享不存在', 'SHARE_NOT_FOUND')
    })
    view.openRevoke(share('a'))
    await view.confirmRevoke()
    expect(view.revokeDialog.open).toBe(true)
    expect(view.revoking.value).toBe(false)
    expect(toasts).toEqual([{ status: 'error', title: '撤销分享失败', description: '分享不存在' }])
    expect(report).not.toHaveBeenCalled()
  })

  it('previews a file of the page from its access address and downloads it as the files page does', async () => {
    const { view, api, list, transfer, toasts, report } = setup()
    view.start()
    const file = { ...share('a').file!, size: '2048' }
    list.calls[0].answer.resolve({ items: [share('a', { file }), share('b', { status: 'SOURCE_MISSING' })], total: 2, counts: {} })
    await flushPromises()
    view.openPreview(view.list.items.value[1])
    expect(view.previewNode.value).toBeNull()
    view.openPreview(view.list.items.value[0])
    expect(view.previewNode.value).toEqual(file)
    expect(view.previewList.value).toEqual([file])
    expect(await view.previewUrl(file)).toBe('https://storage.test/n-a?sig=1')
    expect(api.files.accessUrl).toHaveBeenCalledWith('n-a')
    await view.download({ id: 'n-a' })
    expect(transfer.download).toHaveBeenCalledWith({ id: 'n-a', name: 'a.txt', size: '2048' })
    transfer.download.mockRejectedValueOnce(new ApiError(403, '无权下载'))
    await view.download({ id: 'n-a' })
    transfer.download.mockRejectedValueOnce(new ApiError(503, '服务暂时不可用'))
    await view.download({ id: 'n-a' })
    expect(toasts).toEqual([
      { status: 'error', title: '下载失败', description: '无权下载' },
      { status: 'error', title: '下载失败', description: '服务暂时不可用' },
    ])
    expect(report).toHaveBeenCalledTimes(1)
    expect(report.mock.calls[0][1]).toEqual({ source: 'feature:download' })
  })

  it('previews files that still exist, each once', () => {
    const gone = share('b', { status: 'SOURCE_MISSING' })
    const folder = share('c', { rootType: 'FOLDER', file: null })
    const again = share('a2', { file: share('a').file })
    expect(previewableFiles([share('a'), gone, folder, again, share('d')]).map((file) => file.id)).toEqual(['n-a', 'n-d'])
  })
})

describe('TsSharesView', () => {
  let wrapper: VueWrapper | undefined
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    document.body.innerHTML = ''
  })

  async function mountView(answer: ShareList | ((status?: ShareStatus | null) => Promise<ShareList>)) {
    const list = typeof answer === 'function' ? answer : async () => answer
    const api = { files: { accessUrl: vi.fn() }, shares: { list: vi.fn(list), copyCredentials: vi.fn(), revoke: vi.fn() } }
    wrapper = mount(TsSharesView, {
      props: { baseUrl: BASE, transfer: {} as never },
      global: { plugins: [installI18n('zh-CN')], provide: { [PAGE_ACCOUNT_KEY as symbol]: shallowRef({ accountId: 'A', ended: false, api }) } },
      attachTo: document.body,
    })
    await flushPromises()
    return api
  }

  it('offers copy and revoke for live shares only, with the status texts and times', async () => {
    await mountView({
      items: [
        share('live'),
        share('soon', { status: 'PENDING', startsAt: '2030-01-01T00:00:00.000Z', hasPassword: false }),
        share('old', { status: 'EXPIRED', expiresAt: '2026-12-02T00:00:00.000Z' }),
        share('gone', { status: 'REVOKED', revokedAt: '2026-12-03T00:00:00.000Z' }),
        share('bad', { status: 'BLOCKED', blockedReason: '违规内容' }),
      ],
      total: 5,
      counts: { ALL: 5, ACTIVE: 1, PENDING: 1, EXPIRED: 1, REVOKED: 1, BLOCKED: 1 },
    })
    const row = (id: string) => wrapper!.get(`[data-share-id="${id}"]`)
    expect(['live', 'soon', 'old', 'gone', 'bad'].map((id) => row(id).get('[data-share-status]').text())).toEqual(['有效', '待生效', '已过期', '已撤销', '已封禁'])
    expect(['live', 'soon', 'old', 'gone', 'bad'].map((id) => row(id).find('[data-action="copy-menu"]').exists())).toEqual([true, true, false, false, false])
    expect(['live', 'soon', 'old', 'gone', 'bad'].map((id) => row(id).find('[data-action="revoke"]').exists())).toEqual([true, true, false, false, false])
    expect(row('soon').get('[data-share-code-badge]').text()).toBe('无密码')
    expect(row('live').get('[data-share-times]').text()).toContain('生效：立即')
    expect(row('live').get('[data-share-times]').text()).toContain('到期：永久')
    expect(row('gone').find('[data-share-revoked]').exists()).toBe(true)
    expect(row('bad').get('[data-share-blocked]').text()).toBe('违规内容')
    expect(row('live').get('[data-share-preview]').attributes('aria-label')).toBe('预览 live.txt')
  })

  it('shows the chips with counts and "—", and the empty texts by filter', async () => {
    await mountView({ items: [], total: 0, counts: { ALL: 2, ACTIVE: 0 } })
    const chips = wrapper!.findAll('[data-filter]')
    expect(chips.map((chip) => chip.attributes('data-filter'))).toEqual(['ALL', 'PENDING', 'ACTIVE', 'EXPIRED', 'REVOKED', 'BLOCKED', 'SOURCE_MISSING'])
    expect(chips.map((chip) => chip.get('[data-filter-count]').text())).toEqual(['2', '—', '0', '—', '—', '—', '—'])
    expect(wrapper!.get('[data-filter="ACTIVE"]').attributes('aria-pressed')).toBe('true')
    expect(wrapper!.get('[data-share-empty]').text()).toBe('没有符合当前状态筛选的分享。')
    await wrapper!.get('[data-filter="ALL"]').trigger('click')
    await flushPromises()
    expect(wrapper!.get('[data-share-empty]').text()).toBe('还没有分享，可在「我的文件」中选择文件或文件夹创建。')
    expect(wrapper!.get('[data-share-total]').text()).toBe('共 0 项')
  })

  it('says the chosen status could not be loaded, with no rows of the status before under its chip', async () => {
    await mountView(async (status) => {
      if (status === 'REVOKED') throw new ApiError(503, '服务暂时不可用')
      return { items: [share('live')], total: 1, counts: { ALL: 1, ACTIVE: 1 } }
    })
    expect(wrapper!.find('[data-share-id="live"]').exists()).toBe(true)
    await wrapper!.get('[data-filter="REVOKED"]').trigger('click')
    await flushPromises()
    expect(wrapper!.get('[data-filter="REVOKED"]').attributes('aria-pressed')).toBe('true')
    expect(wrapper!.find('[data-share-rows]').exists()).toBe(false)
    expect(wrapper!.find('[data-share-empty]').exists()).toBe(false)
    expect(wrapper!.get('[data-list-failed]').text()).toBe('这一状态的分享没有加载出来，请点「刷新」重试。')
    expect(wrapper!.get('[data-share-total]').text()).toBe('共 0 项')
  })
})

describe('shares page filters', () => {
  it('a filter whose list fails says so and shows no rows of the filter before; a failed reload keeps its own rows', async () => {
    const { view, list, toasts } = setup()
    view.start()
    list.calls[0].answer.resolve({ items: [share('a')], total: 1, counts: { ALL: 3, ACTIVE: 1, REVOKED: 2 } })
    await flushPromises()
    view.refresh()
    list.calls[1].answer.reject(new ApiError(503, '服务暂时不可用'))
    await flushPromises()
    expect([view.list.items.value.map((s) => s.id), view.list.failed.value]).toEqual([['a'], false])

    view.setFilter('REVOKED')
    expect([view.list.items.value, view.list.loading.value]).toEqual([[], true])
    list.calls[2].answer.reject(new ApiError(503, '服务暂时不可用'))
    await flushPromises()
    expect(view.filter.value).toBe('REVOKED')
    expect([view.list.items.value, view.list.total.value, view.list.loading.value, view.list.failed.value]).toEqual([[], 0, false, true])
    expect(toasts.at(-1)).toEqual({ status: 'error', title: '加载分享失败', description: '服务暂时不可用' })
  })
})
