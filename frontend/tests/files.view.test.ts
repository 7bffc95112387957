import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'
import { ApiError, type FileNode, type ListFilesOptions, type NodeList, type UrlAnswer } from '../src/api'
import type { Toast } from '../src/components/toast'
import { useFilesView, type FilesPreviews, type FilesViewDeps, type RegenerateResult } from '../src/files/filesView'
import type { Transfer } from '../src/transfer'

const folder = (id: string, extra: Partial<FileNode> = {}): FileNode => ({ id, name: id, type: 'FOLDER', parentId: null, ...extra })
const file = (id: string, extra: Partial<FileNode> = {}): FileNode => ({
  id,
  name: `${id}.bin`,
  type: 'FILE',
  parentId: null,
  size: '10',
  mimeType: 'application/octet-stream',
  ...extra,
})
const thumb = { list: { url: 'l.webp', width: 96, height: 96 } }

type ListCall = [parentId: string | null | undefined, skip: number, take: number, options: ListFilesOptions]

/** Waits for pending promise callbacks (the fake timers hold no timers here). */
const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve()
}

function setup(options: { list?: (call: ListCall) => NodeList | Promise<NodeList>; previews?: FilesPreviews | null; storage?: Storage | null } = {}) {
  const toasts: Toast[] = []
  const closed: string[] = []
  let changeListener: () => void = () => {}
  const list = vi.fn(async (...call: ListCall) => (options.list ? options.list(call) : { items: [], total: 0 }))
  const api = {
    files: {
      list,
      createFolder: vi.fn(async (name: string, parentId?: string | null) => folder('new', { name, parentId: parentId ?? null })),
      rename: vi.fn(async (id: string, name: string) => file(id, { name })),
      remove: vi.fn(async () => undefined),
      accessUrl: vi.fn(async (_id: string): Promise<UrlAnswer> => ({ url: 'https://storage.test/a?sig=1', expiresIn: 900 })),
      move: vi.fn(async (id: string, parentId: string | null) => file(id, { parentId })),
      moveMany: vi.fn(async (ids: string[], _parentId: string | null) => ({ items: ids.map((id) => ({ id, ok: true })), moved: ids.length })),
    },
    shares: { current: vi.fn(async () => ({ items: [] })) },
  }
  const transfer = {
    downloadInApp: true,
    pick: vi.fn(async () => ({ files: [], directories: [] })),
    pickDirectory: vi.fn(async () => ({ files: [], directories: [] })),
    onDrop: vi.fn(() => () => {}),
    download: vi.fn(async () => undefined),
  } satisfies FilesViewDeps['transfer']
  const reported: Array<[unknown, unknown]> = []
  const refreshQuota = vi.fn(async () => true)
  const deps: FilesViewDeps = {
    api,
    refreshQuota,
    onFilesChanged: (listener) => {
      changeListener = listener
      return () => {}
    },
    transfer: transfer as unknown as Transfer,
    uploads: null,
    previews: options.previews ?? null,
    storage: options.storage ?? null,
    toasts: {
      add: (toast: Toast) => {
        toasts.push(toast)
        return `t${toasts.length}`
      },
      close: (id?: string) => void closed.push(id ?? ''),
    },
    t: (key, params = {}) => (Object.keys(params).length ? `${key}${JSON.stringify(params)}` : key),
    errorText: (error) => (error instanceof Error ? error.message : String(error)),
    reportError: (error, opts) => void reported.push([error, opts]),
    writeClipboard: async (produce) => produce(),
  }
  const scope = effectScope()
  const view = scope.run(() => useFilesView(deps))!
  return { view, api, transfer, toasts, closed, reported, refreshQuota, scope, notifyChange: () => changeListener() }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('browsing', () => {
  it('loads the root on start and walks into folders and back by the breadcrumb', async () => {
    const { view, api } = setup({
      list: ([parentId]) => ({ items: parentId ? [folder(`${parentId}-child`)] : [folder('a')], total: 1 }),
    })
    view.start()
    await flush()
    expect(api.files.list).toHaveBeenLastCalledWith(null, 0, 50, { sort: 'createdAt', order: 'desc', foldersFirst: true })
    expect(view.rows.value.map((n) => n.id)).toEqual(['a'])

    view.open(view.rows.value[0])
    await flush()
    view.open(view.rows.value[0])
    await flush()
    expect(view.trail.value.map((c) => c.id)).toEqual(['a', 'a-child'])
    expect(view.rows.value.map((n) => n.id)).toEqual(['a-child-child'])

    view.openFolder(view.trail.value[0])
    await flush()
    expect(view.trail.value.map((c) => c.id)).toEqual(['a'])
    expect(api.files.list).toHaveBeenLastCalledWith('a', 0, 50, expect.anything())
    view.openRoot()
    await flush()
    expect(view.trail.value).toEqual([])
    expect(view.currentFolder.value).toBeNull()
  })

  it('returns to the root with a notice when the current folder is gone', async () => {
    const { view, toasts } = setup({
      list: ([parentId]) => {
        if (parentId === 'gone') throw new ApiError(404, '文件或文件夹不存在', 'NODE_NOT_FOUND')
        return { items: [folder('gone')], total: 1 }
      },
    })
    view.start()
    await flush()
    view.open(view.rows.value[0])
    await flush()
    expect(toasts).toEqual([{ status: 'info', title: 'files.toast.folderGone' }])
    expect(view.currentFolder.value).toBeNull()
    expect(view.trail.value).toEqual([])
    expect(view.rows.value.map((n) => n.id)).toEqual(['gone'])
  })

  it('shows other load failures and keeps the rows', async () => {
    let fail = false
    const { view, toasts } = setup({
      list: () => {
        if (fail) throw new ApiError(500, 'down')
        return { items: [folder('a')], total: 1 }
      },
    })
    view.start()
    await flush()
    fail = true
    await view.reload()
    expect(toasts).toEqual([{ status: 'error', title: 'files.toast.loadFailed', description: 'down' }])
    expect(view.rows.value.map((n) => n.id)).toEqual(['a'])
  })
})

describe('search', () => {
  it('runs 300 ms after the last change with the search query, and ends batch mode', async () => {
    const { view, api } = setup({ list: ([, , , o]) => ({ items: o.q ? [file('hit', { path: '/x/hit.bin' })] : [folder('a')], total: 1, nextCursor: null }) })
    view.start()
    await flush()
    view.toggleBatch()
    view.query.value = 'h'
    view.query.value = ' hit '
    expect(view.batchMode.value).toBe(false)
    await vi.advanceTimersByTimeAsync(299)
    expect(api.files.list).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1)
    await flush()
    expect(api.files.list).toHaveBeenLastCalledWith(null, 0, 50, { q: 'hit', match: 'contains', category: 'all', cursor: null, sort: 'createdAt', order: 'desc' })
    expect(view.rows.value.map((n) => n.id)).toEqual(['hit'])

    // Escape clears it; the folder comes back at page 1 after the debounce.
    view.clearSearch()
    expect(view.searching.value).toBe(false)
    await vi.advanceTimersByTimeAsync(300)
    await flush()
    expect(api.files.list).toHaveBeenLastCalledWith(null, 0, 50, expect.objectContaining({ foldersFirst: true }))
  })

  it('opening a folder from the results leaves a one-entry trail and clears the search at once', async () => {
    const { view, api } = setup({ list: ([parentId, , , o]) => ({ items: o.q ? [folder('deep')] : parentId ? [] : [folder('top')], total: 1 }) })
    view.start()
    await flush()
    view.open(view.rows.value[0])
    await flush()
    view.query.value = 'deep'
    await vi.advanceTimersByTimeAsync(300)
    await flush()
    view.open(view.rows.value[0])
    await flush()
    expect(view.query.value).toBe('')
    expect(view.trail.value).toEqual([{ id: 'deep', name: 'deep' }])
    const calls = api.files.list.mock.calls.length
    await vi.advanceTimersByTimeAsync(1000)
    expect(api.files.list).toHaveBeenCalledTimes(calls)
  })

  it('sorts a search by name in place of size and offers only name and creation time', async () => {
    const { view, api } = setup()
    view.start()
    await flush()
    view.chooseSort('size')
    await flush()
    expect(api.files.list).toHaveBeenLastCalledWith(null, 0, 50, { sort: 'size', order: 'desc', foldersFirst: true })
    view.category.value = 'video'
    await vi.advanceTimersByTimeAsync(300)
    await flush()
    expect(view.sortOptions.value).toEqual(['name', 'createdAt'])
    expect(api.files.list).toHaveBeenLastCalledWith(null, 0, 50, expect.objectContaining({ category: 'video', sort: 'name', order: 'desc' }))
    expect(api.files.list.mock.lastCall?.[3].q).toBeUndefined()
  })
})

describe('actions', () => {
  it('keeps the new-folder dialog open on a bad name and creates a good one in the current folder', async () => {
    const { view, api, toasts } = setup({ list: () => ({ items: [folder('here')], total: 1 }) })
    view.start()
    await flush()
    view.open(view.rows.value[0])
    await flush()
    view.openCreateFolder()
    view.dialogs.folder.name = 'bad:name'
    await view.submitCreateFolder()
    expect(view.dialogs.folder.open).toBe(true)
    expect(toasts.at(-1)).toEqual({ status: 'error', title: 'files.validation.characters' })
    expect(api.files.createFolder).not.toHaveBeenCalled()

    view.dialogs.folder.name = '  素材  '
    await view.submitCreateFolder()
    expect(view.dialogs.folder.open).toBe(false)
    expect(api.files.createFolder).toHaveBeenCalledWith('素材', 'here')
    expect(toasts.at(-1)).toEqual({ status: 'success', title: 'files.toast.folderCreated', description: '素材' })
  })

  it('renames with the service answer, shows its error text on a conflict and skips an unchanged name', async () => {
    const { view, api, toasts } = setup({ list: () => ({ items: [file('f')], total: 1 }) })
    view.start()
    await flush()
    const node = view.rows.value[0]
    view.open(node)
    view.openRename(node)
    view.dialogs.rename.name = node.name
    await view.submitRename()
    expect(api.files.rename).not.toHaveBeenCalled()
    expect(view.dialogs.rename.open).toBe(false)

    view.openRename(node)
    view.dialogs.rename.name = 'clip.mov'
    await view.submitRename()
    expect(view.previewNode.value?.name).toBe('clip.mov')
    expect(toasts.at(-1)).toEqual({ status: 'success', title: 'files.toast.renamed', description: 'clip.mov' })

    api.files.rename.mockRejectedValueOnce(new ApiError(409, '同一目录下已有同名文件或文件夹', 'NAME_CONFLICT'))
    view.openRename(node)
    view.dialogs.rename.name = 'taken.bin'
    await view.submitRename()
    expect(toasts.at(-1)).toEqual({ status: 'error', title: 'files.toast.renameFailed', description: '同一目录下已有同名文件或文件夹' })
  })

  it('deletes to the trash: the preview of the node closes and the quota is refreshed', async () => {
    const { view, api, toasts, refreshQuota } = setup({ list: () => ({ items: [file('f')], total: 1 }) })
    view.start()
    await flush()
    const node = view.rows.value[0]
    view.open(node)
    view.openDelete(node)
    await view.confirmDelete()
    expect(view.dialogs.remove.open).toBe(false)
    expect(api.files.remove).toHaveBeenCalledWith('f')
    expect(view.previewNode.value).toBeNull()
    expect(refreshQuota).toHaveBeenCalled()
    expect(toasts.at(-1)).toEqual({ status: 'success', title: 'files.toast.trashed', description: 'f.bin' })
  })

  it('copies the access address and tells how long it lasts', async () => {
    const { view, api, toasts } = setup()
    await view.copyLink(file('f'))
    expect(toasts.at(-1)).toEqual({ status: 'success', title: 'files.toast.linkCopiedTemporary{"minutes":15}', description: 'f.bin' })
    api.files.accessUrl.mockResolvedValueOnce({ url: 'https://storage.test/b' })
    await view.copyLink(file('f'))
    expect(toasts.at(-1)).toEqual({ status: 'success', title: 'files.toast.linkCopied', description: 'f.bin' })
    api.files.accessUrl.mockRejectedValueOnce(new ApiError(404, 'gone'))
    await view.copyLink(file('f'))
    expect(toasts.at(-1)).toEqual({ status: 'error', title: 'files.toast.copyFailed', description: 'gone' })
    await view.copyLink(folder('d'))
    expect(api.files.accessUrl).toHaveBeenCalledTimes(3)
  })

  it('reports a download that failed before it started, unless the service refused it', async () => {
    const { view, transfer, toasts, reported } = setup()
    transfer.download.mockRejectedValueOnce('dialog failed')
    await view.download(file('f', { size: '2048' }))
    expect(transfer.download).toHaveBeenCalledWith({ id: 'f', name: 'f.bin', size: '2048' })
    expect(reported).toEqual([['dialog failed', { source: 'feature:download' }]])
    expect(toasts.at(-1)).toMatchObject({ status: 'error', title: 'files.toast.downloadFailed' })
    transfer.download.mockRejectedValueOnce(new ApiError(404, 'gone'))
    await view.download(file('f'))
    expect(reported).toHaveLength(1)
  })

  it('refreshes with the loading state once per cooldown and tells when the quota failed', async () => {
    const { view, api, refreshQuota, toasts } = setup()
    view.start()
    await flush()
    refreshQuota.mockResolvedValueOnce(false)
    await view.refresh()
    expect(toasts.at(-1)).toEqual({ status: 'error', title: 'common.refreshFailed' })
    const calls = api.files.list.mock.calls.length
    await view.refresh()
    await vi.advanceTimersByTimeAsync(4000)
    await view.refresh()
    expect(api.files.list).toHaveBeenCalledTimes(calls)
    await vi.advanceTimersByTimeAsync(1000)
    await view.refresh()
    expect(api.files.list).toHaveBeenCalledTimes(calls + 1)
  })

  it('reloads silently 250 ms after a change notice', async () => {
    const { view, api, refreshQuota, notifyChange } = setup()
    view.start()
    await flush()
    const calls = api.files.list.mock.calls.length
    notifyChange()
    notifyChange()
    await vi.advanceTimersByTimeAsync(250)
    expect(api.files.list).toHaveBeenCalledTimes(calls + 1)
    expect(view.loading.value).toBe(false)
    expect(refreshQuota).toHaveBeenCalledTimes(1)
  })

  it('opens the move dialog on the whole selection from a selected node, else on the node', async () => {
    const { view } = setup({ list: () => ({ items: [file('a'), file('b'), file('c')], total: 3 }) })
    view.start()
    await flush()
    view.toggleBatch()
    view.checkboxClick(0, {})
    view.checkboxClick(1, {})
    view.moveFromMenu(view.rows.value[0])
    expect(view.dialogs.move.targets.map((n) => n.id)).toEqual(['a', 'b'])
    view.moveFromMenu(view.rows.value[2])
    expect(view.dialogs.move.targets.map((n) => n.id)).toEqual(['c'])
  })

  it('leaves system-protected folders of a selection out of the move dialog', async () => {
    const { view } = setup({ list: () => ({ items: [folder('sys', { protectedRole: 'system' }), folder('d'), file('a')], total: 3 }) })
    view.start()
    await flush()
    view.toggleBatch()
    view.selection.toggleAll()
    expect(view.selection.count.value).toBe(3)
    view.moveSelection()
    expect(view.dialogs.move.targets.map((n) => n.id)).toEqual(['d', 'a'])
    view.dialogs.move.open = false
    view.moveFromMenu(view.rows.value[0])
    expect(view.dialogs.move.targets.map((n) => n.id)).toEqual(['d', 'a'])
    // A selection of protected folders alone has nothing to move: no dialog.
    view.dialogs.move.open = false
    view.selection.clear()
    view.checkboxClick(0, {})
    view.moveSelection()
    expect(view.dialogs.move.open).toBe(false)
  })
})

describe('moving', () => {
  it('opens the destination with its whole trail after the dialog moved something, then shows the result', async () => {
    const { view, api, toasts } = setup({ list: () => ({ items: [file('a'), file('b')], total: 2 }) })
    view.start()
    await flush()
    view.toggleBatch()
    view.checkboxClick(0, {})
    view.movedByDialog(
      { total: 2, moved: 2, failures: [], movedNames: ['a.bin', 'b.bin'] },
      {
        id: 'B',
        name: 'B',
        trail: [
          { id: 'A', name: 'A' },
          { id: 'B', name: 'B' },
        ],
      },
    )
    expect(view.batchMode.value).toBe(false)
    expect(view.trail.value).toEqual([
      { id: 'A', name: 'A' },
      { id: 'B', name: 'B' },
    ])
    expect(view.currentFolder.value).toBe('B')
    expect(api.files.list.mock.calls.at(-1)?.slice(0, 3)).toEqual(['B', 0, 50])
    expect(toasts.at(-1)).toEqual({ status: 'success', title: 'files.toast.movedCount{"count":2}' })
  })

  it('stays where it is when the dialog moved nothing', async () => {
    const { view, toasts } = setup()
    view.start()
    await flush()
    view.movedByDialog({ total: 1, moved: 0, failures: [{ name: 'a.bin', error: new Error('不能移动') }], movedNames: [] }, { id: null, name: '我的文件', trail: [] })
    expect(view.currentFolder.value).toBeNull()
    expect(toasts.at(-1)).toMatchObject({ status: 'error', title: 'files.toast.movedPartial{"moved":0,"failed":1}', description: 'a.bin：不能移动' })
  })

  it('moves a drop, leaves batch mode, reloads quietly and tells the result', async () => {
    const { view, api, toasts } = setup({ list: () => ({ items: [folder('D'), file('a'), file('b')], total: 3 }) })
    view.start()
    await flush()
    view.toggleBatch()
    const calls = api.files.list.mock.calls.length
    await view.dropOnFolder([view.rows.value[1], view.rows.value[2]], view.rows.value[0])
    expect(api.files.moveMany).toHaveBeenCalledWith(['a', 'b'], 'D')
    expect(view.batchMode.value).toBe(false)
    expect(api.files.list).toHaveBeenCalledTimes(calls + 1)
    expect(view.loading.value).toBe(false)
    expect(toasts.at(-1)).toEqual({ status: 'success', title: 'files.toast.movedCount{"count":2}' })
  })

  it.each([
    ['a service refusal is shown only', new ApiError(400, '不能移动到自身或其子目录', 'MOVE_INTO_SELF'), 0],
    ['an unexpected failure is also reported', new TypeError('network'), 1],
  ])('%s', async (_name, failure, reports) => {
    const { view, api, toasts, reported } = setup({ list: () => ({ items: [folder('D'), file('a')], total: 2 }) })
    api.files.move.mockRejectedValueOnce(failure)
    view.start()
    await flush()
    await view.dropOnFolder([view.rows.value[1]], view.rows.value[0])
    expect(toasts.at(-1)).toEqual({ status: 'error', title: 'files.toast.moveFailed', description: failure.message })
    expect(reported).toHaveLength(reports)
    if (reports) expect(reported[0][1]).toEqual({ source: 'feature:move' })
  })
})

describe('preview generation', () => {
  function previews(regenerate: (node: FileNode) => Promise<RegenerateResult>): FilesPreviews {
    return {
      acceptsImage: (mime) => /^image\//.test(mime ?? '') && !/svg|heic|heif|tiff/.test(mime ?? ''),
      imageMaxBytes: 64 * 1024 * 1024,
      videoMaxBytes: 2 * 1024 * 1024 * 1024,
      regenerate: vi.fn(regenerate),
    }
  }

  it('offers generation for pictures and videos without a thumbnail only', () => {
    const { view } = setup({ previews: previews(async () => 'done') })
    expect(view.canGenerate(file('a', { mimeType: 'image/jpeg' }))).toBe(true)
    expect(view.canGenerate(file('b', { mimeType: 'video/mp4', preview: { v: 1, status: 'none' } }))).toBe(true)
    expect(view.canGenerate(file('c', { mimeType: 'image/jpeg', preview: thumb }))).toBe(false)
    expect(view.canGenerate(file('d', { mimeType: 'image/svg+xml' }))).toBe(false)
    expect(view.canGenerate(file('e', { mimeType: 'text/plain' }))).toBe(false)
    expect(view.canGenerate(folder('f'))).toBe(false)
    expect(setup().view.canGenerate(file('a', { mimeType: 'image/jpeg' }))).toBe(false)
  })

  it('starts one generation for two quick presses and reports the new thumbnail', async () => {
    let stored: unknown = { v: 1, status: 'none' }
    let finish!: () => void
    const p = previews(() => new Promise((resolve) => (finish = () => resolve('done'))))
    const { view, toasts, closed } = setup({ previews: p, list: () => ({ items: [file('a', { mimeType: 'image/png', preview: stored })], total: 1 }) })
    view.start()
    await flush()
    const node = view.rows.value[0]
    const first = view.generatePreview(node)
    void view.generatePreview(node)
    expect(p.regenerate).toHaveBeenCalledTimes(1)
    expect(view.generating.value.has('a')).toBe(true)
    expect(toasts.at(-1)).toEqual({ title: 'files.toast.previewGenerating', description: 'a.bin' })
    stored = thumb
    finish()
    await first
    expect(closed).toEqual(['t1'])
    expect(toasts.at(-1)).toEqual({ status: 'success', title: 'files.toast.previewGenerated' })
    expect(view.generating.value.size).toBe(0)
  })

  it.each([
    ['busy', { status: 'info', title: 'files.toast.previewAlreadyGenerating' }],
    ['too-large', { status: 'error', title: 'files.toast.previewTooLarge' }],
    ['unsupported', { status: 'error', title: 'files.toast.previewUnsupported' }],
    ['done', { status: 'error', title: 'files.toast.previewFailed' }],
  ] as const)('turns %s into its toast', async (result, toast) => {
    const { view, toasts } = setup({
      previews: previews(async () => result),
      list: () => ({ items: [file('a', { mimeType: 'video/mp4', preview: { v: 1, status: 'none' } })], total: 1 }),
    })
    view.start()
    await flush()
    await view.generatePreview(view.rows.value[0])
    expect(toasts.at(-1)).toEqual(toast)
  })

  it('shows a failed generation with its error text', async () => {
    const { view, toasts } = setup({ previews: previews(async () => Promise.reject(new Error('decoder gone'))) })
    await view.generatePreview(file('a', { mimeType: 'image/png' }))
    expect(toasts.at(-1)).toEqual({ status: 'error', title: 'files.toast.previewFailed', description: 'decoder gone' })
    expect(view.generating.value.size).toBe(0)
  })

  it('backfills listed files that never had a preview record, one at a time, and not the failed ones', async () => {
    const finishers: Array<() => void> = []
    const p = previews(() => new Promise((resolve) => finishers.push(() => resolve('done'))))
    const big = String(65 * 1024 * 1024)
    const { view, api } = setup({
      previews: p,
      list: () => ({
        items: [
          file('pic', { mimeType: 'image/jpeg' }),
          file('failed', { mimeType: 'image/jpeg', preview: { v: 1, status: 'none' } }),
          file('huge', { mimeType: 'image/jpeg', size: big }),
          file('clip', { mimeType: 'video/mp4', size: big }),
          file('doc', { mimeType: 'application/pdf' }),
        ],
        total: 5,
      }),
    })
    const started = () => (p.regenerate as ReturnType<typeof vi.fn>).mock.calls.map(([n]) => n.id)
    view.start()
    await flush()
    expect(started()).toEqual(['pic'])
    expect(view.backfillCount.value).toBe(2)
    finishers[0]()
    await flush()
    expect(started()).toEqual(['pic', 'clip'])
    const loads = api.files.list.mock.calls.length
    finishers[1]()
    await flush()
    // The queue ran dry: one silent reload, which queues nothing again.
    expect(api.files.list).toHaveBeenCalledTimes(loads + 1)
    expect(started()).toEqual(['pic', 'clip'])
    expect(view.backfillCount.value).toBe(0)
  })
})

describe('actions land where and on what the user chose', () => {
  const moveAnswer = { total: 1, moved: 1, failures: [], movedNames: ['f.bin'] }
  const toD = { id: 'D', name: 'D', trail: [{ id: 'D', name: 'D' }] }

  /** The page in folder C (from the root's C, D and f.bin), a drive where folders can go and names be taken. */
  async function inFolderC() {
    const gone = new Set<string>()
    const s = setup({
      list: ([parentId]) => {
        if (parentId && gone.has(parentId)) throw new ApiError(404, '文件或文件夹不存在', 'NODE_NOT_FOUND')
        return parentId ? { items: [], total: 0 } : { items: [folder('C'), folder('D'), file('f')], total: 3 }
      },
    })
    const created: Array<[string, string | null]> = []
    s.api.files.createFolder.mockImplementation(async (name: string, parentId?: string | null) => {
      if (parentId && gone.has(parentId)) throw new ApiError(404, '文件或文件夹不存在', 'NODE_NOT_FOUND')
      const given = name === '已有' ? `${name} (1)` : name
      created.push([given, parentId ?? null])
      return folder('new', { name: given, parentId: parentId ?? null })
    })
    s.view.start()
    await flush()
    s.view.open(s.view.rows.value[0])
    await flush()
    return { ...s, gone, created }
  }

  it.each([
    {
      name: 'a move answered after its dialog was closed leaves the page where the user went',
      meanwhile: async (s: Awaited<ReturnType<typeof inFolderC>>) => {
        s.view.movedByDialog(moveAnswer, toD, { late: true })
        await flush()
      },
      typed: '素材',
      folderAfter: 'C',
      created: [['素材', 'C']],
      toast: { status: 'success', title: 'files.toast.folderCreated', description: '素材' },
    },
    {
      name: 'the open folder deleted on another device creates nothing and says so',
      meanwhile: async (s: Awaited<ReturnType<typeof inFolderC>>) => {
        s.gone.add('C')
        s.notifyChange()
        await vi.advanceTimersByTimeAsync(250)
        await flush()
      },
      typed: '素材',
      folderAfter: null,
      created: [],
      toast: { status: 'error', title: 'files.toast.createFailed', description: 'files.toast.parentGone{"name":"C"}' },
    },
    {
      name: 'a name the service changed is the name told',
      meanwhile: async () => {},
      typed: '已有',
      folderAfter: 'C',
      created: [['已有 (1)', 'C']],
      toast: { status: 'success', title: 'files.toast.folderCreated', description: '已有 (1)' },
    },
  ])('new folder: $name', async ({ meanwhile, typed, folderAfter, created, toast }) => {
    const s = await inFolderC()
    s.view.openCreateFolder()
    s.view.dialogs.folder.name = typed
    await meanwhile(s)
    await s.view.submitCreateFolder()
    expect(s.view.currentFolder.value).toBe(folderAfter)
    expect(s.created).toEqual(created)
    expect(s.toasts.at(-1)).toEqual(toast)
  })

  it('a late move answer reloads and tells the result, without taking the page to the destination', async () => {
    const s = await inFolderC()
    const loads = s.api.files.list.mock.calls.length
    s.view.movedByDialog(moveAnswer, toD, { late: true })
    await flush()
    expect(s.view.currentFolder.value).toBe('C')
    expect(s.view.trail.value).toEqual([{ id: 'C', name: 'C' }])
    expect(s.api.files.list).toHaveBeenCalledTimes(loads + 1)
    expect(s.api.files.list.mock.lastCall?.[0]).toBe('C')
    expect(s.toasts.at(-1)).toEqual({ status: 'success', title: 'files.toast.moved', description: 'f.bin' })
  })

  /** A folder of `count` files r1, r2, … paged by the service; `rows` replaces them. */
  function pagedRows(count: number) {
    let rows = Array.from({ length: count }, (_, i) => file(`r${i + 1}`))
    const s = setup({ list: ([, skip, take]) => ({ items: rows.slice(skip, skip + take), total: rows.length }) })
    return { ...s, set: (ids: string[]) => (rows = ids.map((id) => file(id))) }
  }
  const at = (view: ReturnType<typeof setup>['view'], id: string) => view.rows.value.findIndex((row) => row.id === id)

  it.each([
    ['a reload that inserted a row above it', ['x', 'r1', 'r2', 'r3', 'r4', 'r5'], ['r3', 'r4', 'r5']],
    ['a reload that removed the ticked row', ['r1', 'r2', 'r4', 'r5'], ['r3', 'r5']],
  ])('a Shift-click range starts at the file ticked, across %s', async (_name, after, selected) => {
    const { view, set } = pagedRows(5)
    view.start()
    await flush()
    view.toggleBatch()
    view.checkboxClick(at(view, 'r3'), {})
    set(after)
    await view.reload()
    view.checkboxClick(at(view, 'r5'), { shiftKey: true })
    expect([...view.selection.selected.value.keys()].sort()).toEqual(selected)
  })

  it('a Shift-click on another page of the list adds that row alone', async () => {
    const { view } = pagedRows(120)
    view.start()
    await flush()
    view.toggleBatch()
    view.checkboxClick(2, {})
    await view.folderList.goToPage(2)
    view.nameClick(4, { shiftKey: true })
    expect([...view.selection.selected.value.keys()].sort()).toEqual(['r3', 'r55'])
  })

  it('a new search shows that it is loading, never the rows of the search before', async () => {
    const answers = new Map<string, ReturnType<typeof deferredList>>()
    const { view } = setup({
      list: ([, , , o]) => {
        const held = deferredList()
        answers.set(o.q ?? '', held)
        return held.promise
      },
    })
    view.start()
    answers.get('')!.resolve({ items: [folder('top')], total: 1 })
    await flush()
    view.query.value = 'old'
    expect([view.loading.value, view.rows.value]).toEqual([true, []])
    await vi.advanceTimersByTimeAsync(300)
    answers.get('old')!.resolve({ items: [file('old-hit')], total: 1, nextCursor: null })
    await flush()
    expect([view.loading.value, view.rows.value.map((n) => n.id)]).toEqual([false, ['old-hit']])

    view.query.value = 'new'
    expect([view.loading.value, view.rows.value]).toEqual([true, []])
    await vi.advanceTimersByTimeAsync(300)
    await flush()
    expect([view.loading.value, view.rows.value]).toEqual([true, []])
    answers.get('new')!.resolve({ items: [file('new-hit')], total: 1, nextCursor: null })
    await flush()
    expect([view.loading.value, view.rows.value.map((n) => n.id)]).toEqual([false, ['new-hit']])
  })

  it('a folder whose list fails to load says so and shows none of the rows of the folder left', async () => {
    const { view, toasts } = setup({
      list: ([parentId]) => {
        if (parentId === 'broken') throw new ApiError(500, 'down')
        return { items: [folder('broken'), file('a')], total: 2 }
      },
    })
    view.start()
    await flush()
    view.open(view.rows.value[0])
    await flush()
    expect(view.trail.value).toEqual([{ id: 'broken', name: 'broken' }])
    expect([view.rows.value, view.total.value, view.loading.value, view.failed.value]).toEqual([[], 0, false, true])
    expect(toasts.at(-1)).toEqual({ status: 'error', title: 'files.toast.loadFailed', description: 'down' })
  })
})

function deferredList() {
  let resolve!: (value: NodeList) => void
  const promise = new Promise<NodeList>((yes) => (resolve = yes))
  return { promise, resolve }
}
