import { describe, expect, it, vi } from 'vitest'
import { ApiError, type FileNode, type MoveResult } from '../src/api'
import { installI18n, translate } from '../src/i18n'
import { collectFolders } from '../src/move/folderPages'
import { moveResultToast } from '../src/move/moveResult'
import { acceptsDrop, alreadyInDestination, canStartDrag, folderForbidden, nodesToMove, type MoveNode } from '../src/move/moveRules'

installI18n('zh-CN')
const t = (key: string, params?: Record<string, unknown>) => translate(key, params)

// A small tree:
//   /A            folder
//   /A/B          folder
//   /A/B/C        folder
//   /A/f.txt      file
//   /AB           folder (shares a prefix with /A, lies outside it)
//   /D            folder
//   /S            protected folder
//   /g.txt        file
const folder = (id: string, path: string, parentId: string | null, extra: Partial<MoveNode> = {}): MoveNode => ({ id, type: 'FOLDER', path, parentId, ...extra })
const A = folder('A', '/A', null)
const B = folder('B', '/A/B', 'A')
const C = folder('C', '/A/B/C', 'B')
const AB = folder('AB', '/AB', null)
const D = folder('D', '/D', null)
const S = folder('S', '/S', null, { protectedRole: 'system' })
const f: MoveNode = { id: 'f', type: 'FILE', path: '/A/f.txt', parentId: 'A' }
const g: MoveNode = { id: 'g', type: 'FILE', path: '/g.txt', parentId: null }

describe('move target rules', () => {
  it.each<[string, MoveNode, MoveNode[], boolean]>([
    ['a folder into itself', A, [A], true],
    ['a folder into its child', B, [A], true],
    ['a folder into its grandchild', C, [A], true],
    ['a folder into a sibling sharing its name prefix', AB, [A], false],
    ['a folder into its parent (allowed; "already here" is a separate rule)', A, [B], false],
    ['a file into its own folder', A, [f], false],
    ['a selection: one target holds the destination', C, [g, B], true],
    ['a selection: no target holds the destination', D, [g, B, f], false],
  ])('the dialog disables %s: %s', (_name, destination, targets, forbidden) => {
    expect(folderForbidden(destination, targets)).toBe(forbidden)
  })

  it.each<[string, MoveNode[], string | null, boolean]>([
    ['every target in the root', [g, D], null, true],
    ['one target elsewhere', [g, f], null, false],
    ['every target in A', [B, f], 'A', true],
    ['no targets', [], null, false],
  ])('already here: %s', (_name, targets, destination, here) => {
    expect(alreadyInDestination(targets, destination)).toBe(here)
  })

  it.each<[string, MoveNode, MoveNode[], MoveNode, MoveNode[], boolean]>([
    // name, dragged, selection, drop row, moved nodes, accepted
    ['a file onto a folder', g, [], A, [g], true],
    ['a file onto another file', g, [], { ...f, id: 'f2', parentId: null }, [g], false],
    ['a node onto its current parent', f, [], A, [f], false],
    ['a folder onto itself', A, [], A, [], false],
    ['a folder onto its own child', A, [], B, [A], false],
    ['a folder onto its own grandchild', A, [], C, [A], false],
    ['a folder onto a folder with a longer name', A, [], AB, [A], true],
    ['a selected node of three onto another selected folder: the other two move', g, [g, f, D], D, [g, f], true],
    ['a selected file while another selected folder holds the target', g, [g, A], C, [g, A], false],
    ['a selection holding a protected folder: it stays behind', g, [g, S, B], D, [g, B], true],
    ['a node outside the selection moves alone', g, [f, B], D, [g], true],
  ])('drop of %s', (_name, dragged, selection, target, moved, accepted) => {
    const nodes = nodesToMove(dragged, selection, target)
    expect(nodes.map((node) => node.id)).toEqual(moved.map((node) => node.id))
    expect(acceptsDrop(target, dragged, nodes)).toBe(accepted)
  })

  it.each<[string, { button: number; pointerType: string }, MoveNode, boolean, boolean]>([
    ['a mouse press', { button: 0, pointerType: 'mouse' }, g, false, true],
    ['a pen press', { button: 0, pointerType: 'pen' }, g, false, true],
    ['a touch', { button: 0, pointerType: 'touch' }, g, false, false],
    ['the secondary button', { button: 2, pointerType: 'mouse' }, g, false, false],
    ['search results', { button: 0, pointerType: 'mouse' }, g, true, false],
    ['a protected folder', { button: 0, pointerType: 'mouse' }, S, false, false],
    ['a folder flagged protected', { button: 0, pointerType: 'mouse' }, folder('P', '/P', null, { protected: true }), false, false],
  ])('%s can start a drag: %s', (_name, event, node, searching, allowed) => {
    expect(canStartDrag(event, node, searching)).toBe(allowed)
  })
})

describe('folders of the move dialog', () => {
  /** A listing of `folders` folders and `files` files, interleaved by `pattern(index)` (true: folder). */
  function listing(total: number, isFolder: (index: number) => boolean) {
    const rows: FileNode[] = Array.from({ length: total }, (_, i) => ({
      id: `r${i}`,
      name: `r${i}`,
      type: isFolder(i) ? 'FOLDER' : 'FILE',
      parentId: 'p',
    }))
    return vi.fn(async (_parent: string | null, skip: number, take: number) => ({ items: rows.slice(skip, skip + take) }))
  }

  it('reads three pages of a folder with 450 subfolders', async () => {
    const list = listing(450, () => true)
    const folders = await collectFolders(list, 'p')
    expect(folders).toHaveLength(450)
    expect(list.mock.calls.map((call) => call.slice(1))).toEqual([
      [0, 200],
      [200, 200],
      [400, 200],
    ])
  })

  it('stops once 1000 folders are held: 1100 subfolders among files, six pages (1200 rows read)', async () => {
    // Each page of 200 rows holds 180 folders and 20 files.
    const list = listing(1100 + 122, (i) => i % 10 !== 9)
    const folders = await collectFolders(list, 'p')
    expect(list).toHaveBeenCalledTimes(6)
    expect(list.mock.calls.at(-1)?.slice(1)).toEqual([1000, 200])
    expect(folders).toHaveLength(1080)
    expect(folders.every((node) => node.type === 'FOLDER')).toBe(true)
  })

  it('stops after a short page even with few folders', async () => {
    const list = listing(201, (i) => i === 0)
    expect(await collectFolders(list, null)).toHaveLength(1)
    expect(list).toHaveBeenCalledTimes(2)
    expect(list.mock.calls[0][0]).toBeNull()
  })
})

describe('move result toast', () => {
  const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error))
  const result = (changes: Partial<MoveResult>): MoveResult => ({ total: 1, moved: 1, failures: [], movedNames: ['a.txt'], ...changes })

  it.each<[string, MoveResult, unknown]>([
    ['one node', result({}), { status: 'success', title: '已移动', description: 'a.txt' }],
    ['several nodes', result({ total: 3, moved: 3, movedNames: ['a', 'b', 'c'] }), { status: 'success', title: '已移动 3 项' }],
    [
      'four nodes of which one failed',
      result({ total: 4, moved: 3, failures: [{ name: 'x', error: new ApiError(409, '目标目录中已有同名项目', 'NAME_CONFLICT') }] }),
      { status: 'info', title: '已移动 3 项，1 项失败', description: 'x：目标目录中已有同名项目' },
    ],
    [
      'five failures and nothing moved',
      result({ total: 5, moved: 0, movedNames: [], failures: ['a', 'b', 'c', 'd', 'e'].map((name) => ({ name, error: new Error(`${name} 失败`) })) }),
      { status: 'error', title: '已移动 0 项，5 项失败', description: 'a：a 失败\nb：b 失败\nc：c 失败\n……等 2 项' },
    ],
  ])('%s', (_name, value, toast) => {
    expect(moveResultToast(value, { t, errorText })).toEqual(toast)
  })
})
