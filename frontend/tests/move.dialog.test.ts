import { describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'
import { ApiError, type FileNode, type MoveResult } from '../src/api'
import type { Toast } from '../src/components/toast'
import { installI18n, translate } from '../src/i18n'
import { useMoveDialog, type MoveAnswer, type MoveDestination } from '../src/move/moveDialog'
import { heldCalls } from './support/deferred'

installI18n('zh-CN')
const t = (key: string, params?: Record<string, unknown>) => translate(key, params)

const node = (id: string, type: 'FILE' | 'FOLDER', parentId: string | null, path: string): FileNode => ({ id, name: id, type, parentId, path })

function setup(targets: FileNode[]) {
  const list = heldCalls<{ items: FileNode[]; total: number }>()
  const api = {
    files: {
      list: vi.fn(list.fn) as never,
      createFolder: vi.fn(async (name: string, parentId?: string | null) => node(name, 'FOLDER', parentId ?? null, `/${name}`)),
      move: vi.fn(async (id: string, _parentId: string | null) => node(id, 'FILE', null, `/${id}`)),
      moveMany: vi.fn(async (ids: string[]) => ({ items: ids.map((id) => ({ id, ok: true })), moved: ids.length })),
    },
  }
  const toasts: Toast[] = []
  const moved: Array<[MoveResult, MoveDestination, MoveAnswer]> = []
  const close = vi.fn()
  const report = vi.fn()
  const dialog = useMoveDialog({
    api,
    targets: () => targets,
    moved: (result, destination, answer) => moved.push([result, destination, answer]),
    close,
    toasts: { add: (toast) => (toasts.push(toast), 'id') },
    t,
    reportError: report,
  })
  return { dialog, api, list, toasts, moved, close, report }
}

describe('move dialog', () => {
  it('opens at the root, browses into folders and back along the path; a late answer never replaces the shown folder', async () => {
    const A = node('A', 'FOLDER', null, '/A')
    const { dialog, list } = setup([node('f', 'FILE', null, '/f')])
    dialog.opened()
    expect(dialog.path.value).toEqual([{ id: null, name: '我的文件' }])
    list.calls[0].answer.resolve({ items: [A, node('x', 'FILE', null, '/x')], total: 2 })
    await flushPromises()
    expect(dialog.folders.value.map((f) => f.id)).toEqual(['A'])
    dialog.enter(A)
    expect(list.calls[1].args).toEqual(['A', 0, 200])
    dialog.goTo(0)
    list.calls[2].answer.resolve({ items: [A], total: 1 })
    list.calls[1].answer.resolve({ items: [node('late', 'FOLDER', 'A', '/A/late')], total: 1 })
    await flushPromises()
    expect(dialog.path.value.map((entry) => entry.id)).toEqual([null])
    expect(dialog.folders.value.map((f) => f.id)).toEqual(['A'])
    expect(dialog.loading.value).toBe(false)
  })

  it('disables the moved folder and what lies under it, and never enters them', async () => {
    const A = node('A', 'FOLDER', null, '/A')
    const { dialog, list } = setup([A])
    dialog.opened()
    list.calls[0].answer.resolve({ items: [A, node('AB', 'FOLDER', null, '/AB')], total: 2 })
    await flushPromises()
    expect(dialog.folders.value.map((f) => dialog.forbidden(f))).toEqual([true, false])
    dialog.enter(A)
    expect(list.calls).toHaveLength(1)
  })

  it('says "already here" and ignores confirm when every target is in the destination', async () => {
    const { dialog, api } = setup([node('f', 'FILE', null, '/f'), node('g', 'FILE', null, '/g')])
    dialog.opened()
    expect(dialog.alreadyHere.value).toBe(true)
    await dialog.confirm()
    expect(api.files.moveMany).not.toHaveBeenCalled()
  })

  it('moves to the destination, tells the page and closes', async () => {
    const A = node('A', 'FOLDER', null, '/A')
    const { dialog, api, list, moved, close } = setup([node('f', 'FILE', null, '/f'), node('g', 'FILE', null, '/g')])
    dialog.opened()
    list.calls[0].answer.resolve({ items: [A], total: 1 })
    await flushPromises()
    dialog.enter(A)
    await dialog.confirm()
    expect(api.files.moveMany).toHaveBeenCalledWith(['f', 'g'], 'A')
    expect(moved).toEqual([[{ total: 2, moved: 2, failures: [], movedNames: ['f', 'g'] }, { id: 'A', name: 'A', trail: [{ id: 'A', name: 'A' }] }, { late: false }]])
    expect(close).toHaveBeenCalledTimes(1)
  })

  it('shows a failed move and stays open', async () => {
    const { dialog, api, toasts, close, report } = setup([node('f', 'FILE', 'X', '/X/f')])
    api.files.move.mockRejectedValueOnce(new ApiError(409, '目标目录中已有同名项目', 'NAME_CONFLICT'))
    dialog.opened()
    await dialog.confirm()
    expect(toasts).toEqual([{ status: 'error', title: '移动失败', description: '目标目录中已有同名项目' }])
    expect(close).not.toHaveBeenCalled()
    expect(report).not.toHaveBeenCalled()
    expect(dialog.moving.value).toBe(false)
  })

  it('shows a failed listing in place of the list and reports it when unexpected', async () => {
    const { dialog, list, report } = setup([node('f', 'FILE', 'X', '/X/f')])
    dialog.opened()
    list.calls[0].answer.reject(new TypeError('network down'))
    await flushPromises()
    expect(dialog.error.value).toBe('network down')
    expect(report).toHaveBeenCalledWith(expect.any(TypeError), { source: 'feature:move' })
  })

  it('creates a folder in the destination after the name check, then reloads', async () => {
    const { dialog, api, list, toasts } = setup([node('f', 'FILE', 'X', '/X/f')])
    dialog.opened()
    dialog.openNewFolder()
    dialog.newFolder.name = 'CON.txt'
    await dialog.createFolder()
    expect(toasts).toEqual([{ status: 'error', title: '名称是 Windows 系统保留名称' }])
    expect(api.files.createFolder).not.toHaveBeenCalled()
    dialog.newFolder.name = '   '
    await dialog.createFolder()
    expect(api.files.createFolder).not.toHaveBeenCalled()
    dialog.newFolder.name = '  新的  '
    await dialog.createFolder()
    expect(api.files.createFolder).toHaveBeenCalledWith('新的', null)
    expect(dialog.newFolder.open).toBe(false)
    expect(list.calls).toHaveLength(2)
  })

  it('lets each move answer only its own dialog: a move whose dialog was closed and opened again neither closes nor frees the new one', async () => {
    const A = node('A', 'FOLDER', null, '/A')
    const { dialog, api, list, moved, close } = setup([node('f', 'FILE', 'X', '/X/f')])
    const moves = heldCalls<FileNode>()
    api.files.move.mockImplementation(moves.fn as never)
    dialog.opened()
    list.calls[0].answer.resolve({ items: [A], total: 1 })
    await flushPromises()
    dialog.enter(A)
    const first = dialog.confirm()
    expect(dialog.moving.value).toBe(true)
    // Escape while the service is slow, then the dialog again.
    dialog.closed()
    dialog.opened()
    expect(dialog.moving.value).toBe(false)
    const second = dialog.confirm()
    expect(moves.calls.map((call) => call.args)).toEqual([
      ['f', 'A'],
      ['f', null],
    ])
    expect(dialog.moving.value).toBe(true)

    moves.calls[0].answer.resolve(node('f', 'FILE', 'A', '/A/f'))
    await first
    expect(moved).toEqual([[{ total: 1, moved: 1, failures: [], movedNames: ['f'] }, expect.objectContaining({ id: 'A' }), { late: true }]])
    expect(close).not.toHaveBeenCalled()
    expect(dialog.moving.value).toBe(true)

    moves.calls[1].answer.resolve(node('f', 'FILE', null, '/f'))
    await second
    expect(moved[1]).toEqual([{ total: 1, moved: 1, failures: [], movedNames: ['f'] }, expect.objectContaining({ id: null }), { late: false }])
    expect(close).toHaveBeenCalledTimes(1)
    expect(dialog.moving.value).toBe(false)
  })
})
