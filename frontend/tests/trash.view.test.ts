import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { effectScope, shallowRef } from 'vue'
import { ApiError, type FileNode, type PagedList, type PurgeAnswer } from '../src/api'
import type { Toast } from '../src/components/toast'
import { installI18n, translate } from '../src/i18n'
import { PAGE_ACCOUNT_KEY, SESSION_KEY } from '../src/session'
import { useTrashView } from '../src/trash/trashView'
import TsTrashView from '../src/trash/TsTrashView.vue'

installI18n('zh-CN')
const t = (key: string, params?: Record<string, unknown>) => translate(key, params)

const node = (i: number, type: 'FILE' | 'FOLDER' = 'FILE'): FileNode => ({
  id: `n${i}`,
  name: `项目 ${i}`,
  type,
  parentId: null,
  size: type === 'FILE' ? '2048' : '0',
  mimeType: type === 'FILE' ? 'text/plain' : null,
  deletedAt: '2026-12-10T08:00:00.000Z',
})

/** A trash of `count` rows that the fake service pages through; purges and restores take rows out. */
function fakeTrash(count: number) {
  let rows = Array.from({ length: count }, (_, i) => node(i + 1))
  const purged: PurgeAnswer = { affected: 7, freedBytes: '3145728' }
  const api = {
    files: {
      trash: vi.fn(async (skip = 0, take = 100): Promise<PagedList<FileNode>> => ({ items: rows.slice(skip, skip + take), total: rows.length })),
      restore: vi.fn(async (id: string): Promise<FileNode | undefined> => {
        const restored = rows.find((row) => row.id === id)
        rows = rows.filter((row) => row.id !== id)
        return restored && { ...restored, deletedAt: null }
      }),
      purgeTrash: vi.fn(async (id: string) => {
        rows = rows.filter((row) => row.id !== id)
        return purged
      }),
      purgeTrashBatch: vi.fn(async (ids: string[]) => {
        rows = rows.filter((row) => !ids.includes(row.id))
        return purged
      }),
      purgeTrashAll: vi.fn(async () => {
        rows = []
        return purged
      }),
    },
  }
  return api
}

function setup(count: number) {
  const api = fakeTrash(count)
  const toasts: Toast[] = []
  const refreshQuota = vi.fn(async () => true)
  const listeners: Array<() => void> = []
  const report = vi.fn()
  const scope = effectScope()
  const view = scope.run(() =>
    useTrashView({
      api,
      refreshQuota,
      onFilesChanged: (listener) => {
        listeners.push(listener)
        return () => listeners.splice(listeners.indexOf(listener), 1)
      },
      toasts: { add: (toast) => (toasts.push(toast), 'id') },
      t,
      reportError: report,
    }),
  )!
  return { view, api, toasts, refreshQuota, listeners, report, scope }
}

describe('trash page', () => {
  it('drops a selection that would span pages: two rows chosen, next page and back, nothing chosen', async () => {
    const { view } = setup(120)
    view.start()
    await flushPromises()
    view.toggle('n1')
    view.toggle('n2')
    expect(view.selected.value.size).toBe(2)
    await view.list.goToPage(2)
    expect(view.selected.value.size).toBe(0)
    await view.list.goToPage(1)
    expect(view.selected.value.size).toBe(0)
  })

  it('selects the whole page with the header box and clears it again', async () => {
    const { view } = setup(3)
    view.start()
    await flushPromises()
    view.toggle('n2')
    view.toggleAll()
    expect([...view.selected.value]).toEqual(['n1', 'n2', 'n3'])
    expect(view.allSelected.value).toBe(true)
    view.toggleAll()
    expect(view.selected.value.size).toBe(0)
  })

  it('purges the selection in the order it was chosen, then reloads with the quota and shows the service numbers', async () => {
    const { view, api, toasts, refreshQuota } = setup(5)
    view.start()
    await flushPromises()
    view.toggle('n4')
    view.toggle('n2')
    view.openPurge('batch')
    expect(view.purgeDescription.value).toBe('确定彻底删除所选的 2 项及其子目录内容？此操作不可撤销。')
    const pending = view.confirmPurge()
    // The confirmation closes before the call.
    expect(view.purgeDialog.open).toBe(false)
    await pending
    expect(api.files.purgeTrashBatch).toHaveBeenCalledWith(['n4', 'n2'])
    expect(view.selected.value.size).toBe(0)
    expect(view.rows.value.map((row) => row.id)).toEqual(['n1', 'n3', 'n5'])
    expect(refreshQuota).toHaveBeenCalledTimes(1)
    expect(toasts).toEqual([{ status: 'success', title: '已彻底删除 7 项', description: '已释放 3.0 MB' }])
  })

  it.each([
    ['single', 'purgeTrash', ['n2'], '确定彻底删除「项目 2」？此操作不可撤销，关联对象将在后台从 R2 删除。'],
    ['all', 'purgeTrashAll', [], '确定清空整个回收站？所有项目及其子目录内容都将被彻底删除，此操作不可撤销。'],
  ] as const)('purges in mode %s', async (mode, call, args, description) => {
    const { view, api } = setup(3)
    view.start()
    await flushPromises()
    view.openPurge(mode, mode === 'single' ? view.rows.value[1] : null)
    expect(view.purgeDescription.value).toBe(description)
    await view.confirmPurge()
    expect(api.files[call]).toHaveBeenCalledWith(...args)
  })

  it('keeps the selection when a purge fails and shows the error text', async () => {
    const { view, api, toasts, report } = setup(3)
    api.files.purgeTrashBatch.mockRejectedValueOnce(new ApiError(500, '服务暂时不可用'))
    view.start()
    await flushPromises()
    view.toggle('n1')
    view.openPurge('batch')
    await view.confirmPurge()
    expect([...view.selected.value]).toEqual(['n1'])
    expect(toasts).toEqual([{ status: 'error', title: '彻底删除失败', description: '服务暂时不可用' }])
    expect(report).not.toHaveBeenCalled()
  })

  it('restores the last row of the last page and moves to the new last page', async () => {
    const { view, toasts, refreshQuota } = setup(51)
    view.start()
    await flushPromises()
    await view.list.goToPage(2)
    expect(view.rows.value.map((row) => row.id)).toEqual(['n51'])
    await view.restore(view.rows.value[0])
    expect(view.list.page.value).toBe(1)
    expect(view.rows.value).toHaveLength(50)
    expect(refreshQuota).toHaveBeenCalledTimes(1)
    expect(toasts).toEqual([{ status: 'success', title: '已还原', description: '项目 51' }])
  })

  it.each([
    ['in its place under its name', { parentId: 'P', name: '项目 1' }, { status: 'success', title: '已还原', description: '项目 1' }],
    ['renamed', { parentId: 'P', name: '项目 1 (1)' }, { status: 'success', title: '已还原', description: '项目 1 (1)' }],
    ['into the root, its folder gone', { parentId: null, name: '项目 1 (1)' }, { status: 'success', title: '原位置已不存在，已还原到「我的文件」', description: '项目 1 (1)' }],
  ])('names a restore as the service made it: %s', async (_name, answer, toast) => {
    const { view, api, toasts } = setup(0)
    api.files.trash.mockResolvedValue({ items: [{ ...node(1), parentId: 'P' }], total: 1 })
    api.files.restore.mockResolvedValueOnce({ ...node(1), ...answer, deletedAt: null })
    view.start()
    await flushPromises()
    await view.restore(view.rows.value[0])
    expect(toasts).toEqual([toast])
  })

  it('shows a failed restore and leaves the list alone', async () => {
    const { view, api, toasts } = setup(2)
    api.files.restore.mockRejectedValueOnce(new ApiError(400, '节点不在回收站中', 'NOT_IN_TRASH'))
    view.start()
    await flushPromises()
    await view.restore(view.rows.value[0])
    expect(view.rows.value).toHaveLength(2)
    expect(toasts).toEqual([{ status: 'error', title: '还原失败', description: '节点不在回收站中' }])
  })

  it('refreshes with the quota, warns when the quota failed, and ignores presses during the cooldown', async () => {
    vi.useFakeTimers()
    try {
      const { view, api, toasts, refreshQuota } = setup(1)
      view.start()
      await vi.runAllTimersAsync()
      refreshQuota.mockResolvedValueOnce(false)
      await view.refresh()
      await view.refresh()
      expect(api.files.trash).toHaveBeenCalledTimes(2)
      expect(toasts).toEqual([{ status: 'error', title: '刷新失败，请稍后重试' }])
      await vi.advanceTimersByTimeAsync(5000)
      await view.refresh()
      expect(api.files.trash).toHaveBeenCalledTimes(3)
    } finally {
      vi.useRealTimers()
    }
  })

  it('reloads quietly with the quota 250 ms after the last change notice, and stops listening when it goes', async () => {
    vi.useFakeTimers()
    try {
      const { view, api, refreshQuota, listeners, scope } = setup(1)
      view.start()
      await vi.runAllTimersAsync()
      listeners.forEach((listener) => listener())
      await vi.advanceTimersByTimeAsync(200)
      listeners.forEach((listener) => listener())
      await vi.advanceTimersByTimeAsync(249)
      expect(api.files.trash).toHaveBeenCalledTimes(1)
      await vi.advanceTimersByTimeAsync(1)
      expect(api.files.trash).toHaveBeenCalledTimes(2)
      expect(refreshQuota).toHaveBeenCalledTimes(1)
      scope.stop()
      expect(listeners).toHaveLength(0)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('TsTrashView', () => {
  let wrapper: VueWrapper | undefined
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    document.body.innerHTML = ''
  })

  async function mountView(count: number) {
    const api = fakeTrash(count)
    const session = { api, refreshQuota: vi.fn(async () => true), onFilesChanged: vi.fn(() => () => {}) }
    wrapper = mount(TsTrashView, {
      global: { plugins: [installI18n('zh-CN')], provide: { [SESSION_KEY as symbol]: session, [PAGE_ACCOUNT_KEY as symbol]: shallowRef({ accountId: 'A', ended: false, api }) } },
      attachTo: document.body,
    })
    await flushPromises()
    return api
  }

  it('disables both purge buttons on an empty trash and says it is empty', async () => {
    await mountView(0)
    expect(wrapper!.get('[data-trash-empty]').text()).toBe('回收站是空的。')
    expect(wrapper!.get('[data-action="empty-trash"]').attributes('disabled')).toBeDefined()
    expect(wrapper!.get('[data-action="purge-selected"]').attributes('disabled')).toBeDefined()
    expect(wrapper!.get('[data-action="purge-selected"]').text()).toBe('彻底删除所选（0）')
  })

  it('shows sizes for files, "—" for folders, and the row labels', async () => {
    const api = fakeTrash(0)
    api.files.trash.mockResolvedValue({ items: [node(1), node(2, 'FOLDER')], total: 2 })
    const session = { api, refreshQuota: vi.fn(async () => true), onFilesChanged: vi.fn(() => () => {}) }
    wrapper = mount(TsTrashView, {
      global: { plugins: [installI18n('zh-CN')], provide: { [SESSION_KEY as symbol]: session, [PAGE_ACCOUNT_KEY as symbol]: shallowRef({ accountId: 'A', ended: false, api }) } },
      attachTo: document.body,
    })
    await flushPromises()
    const rows = wrapper.findAll('[data-trash-row]')
    expect(rows.map((row) => row.findAll('[role="cell"]')[2].text())).toEqual(['2.0 KB', '—'])
    expect(rows[0].get('[data-select]').attributes('aria-label')).toBe('选择 项目 1')
    expect(rows[0].get('[data-action="purge"]').attributes('aria-label')).toBe('彻底删除 项目 1')
    expect(wrapper.get('[data-select-all]').attributes('aria-label')).toBe('选择当前列表全部项目')
    await rows[1].get('[data-select]').trigger('click')
    expect(wrapper.get('[data-action="purge-selected"]').text()).toBe('彻底删除所选（1）')
    expect(wrapper.get('[data-action="purge-selected"]').attributes('disabled')).toBeUndefined()
  })
})
