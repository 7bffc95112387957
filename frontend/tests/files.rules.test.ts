// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { createApi, createHttpClient, type Api } from '../src/api'
import { fetchFolderPage, fetchSearchPage } from '../src/files/query'
import {
  chooseSortKey,
  defaultOrder,
  effectiveSortKey,
  flipSortOrder,
  isSearching,
  readStoredSort,
  readStoredViewMode,
  sortByColumn,
  SORT_STORAGE_KEY,
  VIEW_MODE_STORAGE_KEY,
  writeStoredSort,
  writeStoredViewMode,
  type SearchState,
  type SortColumn,
  type SortKey,
  type SortState,
} from '../src/files/sort'
import { json, memoryStore, startRecordingServer, type RecordingServer } from './support/recordingServer'

/** A Storage over a plain map; `broken` makes every call throw. */
function mapStorage(initial: Record<string, string> = {}, broken = false): Storage {
  const map = new Map(Object.entries(initial))
  const guard = () => {
    if (broken) throw new DOMException('denied', 'SecurityError')
  }
  return {
    get length() {
      return map.size
    },
    clear: () => map.clear(),
    key: (i: number) => [...map.keys()][i] ?? null,
    getItem: (key: string) => (guard(), map.get(key) ?? null),
    setItem: (key: string, value: string) => (guard(), void map.set(key, value)),
    removeItem: (key: string) => void map.delete(key),
  }
}

describe('list queries', () => {
  let server: RecordingServer
  let api: Api
  beforeAll(async () => {
    server = await startRecordingServer()
    server.handle((_req, _body, res) => json(res, 200, { items: [], total: 0, nextCursor: null }))
  })
  afterAll(() => server.close())
  beforeEach(() => {
    server.seen.length = 0
    api = createApi(createHttpClient(`${server.origin}/v1`, memoryStore({ accessToken: 'A', refreshToken: 'R' })))
  })

  const search = (query: string, match: SearchState['match'] = 'contains', category: SearchState['category'] = 'all'): SearchState => ({ query, match, category })

  const cases: Array<[string, (api: Api) => Promise<unknown>, string]> = [
    [
      'a folder page: parent, sort, order, folders first',
      (a) => fetchFolderPage(a, 'f/1', { key: 'size', order: 'asc' }, 50, 50),
      '/v1/files?skip=50&take=50&parentId=f%2F1&sort=size&order=asc&foldersFirst=true',
    ],
    ['the root has no parent', (a) => fetchFolderPage(a, null, { key: 'createdAt', order: 'desc' }, 0, 50), '/v1/files?skip=0&take=50&sort=createdAt&order=desc&foldersFirst=true'],
    [
      'a search: no parent, skip 0, trimmed text, match, category "all", no cursor on the first page',
      (a) => fetchSearchPage(a, search('  report  ', 'prefix'), { key: 'createdAt', order: 'asc' }, null, 50),
      '/v1/files?skip=0&take=50&q=report&match=prefix&category=all&sort=createdAt&order=asc',
    ],
    [
      'a search sorted by size asks for name order and keeps the order',
      (a) => fetchSearchPage(a, search('x'), { key: 'size', order: 'desc' }, null, 50),
      '/v1/files?skip=0&take=50&q=x&match=contains&category=all&sort=name&order=desc',
    ],
    [
      'a search by category alone leaves the text out; a later page sends its cursor',
      (a) => fetchSearchPage(a, search('   ', 'suffix', 'video'), { key: 'updatedAt', order: 'asc' }, 'c2', 50),
      '/v1/files?skip=0&take=50&match=suffix&category=video&cursor=c2&sort=name&order=asc',
    ],
  ]

  it.each(cases)('%s', async (_name, call, url) => {
    await call(api)
    expect(server.seen.map((r) => `${r.method} ${r.url}`)).toEqual([`GET ${url}`])
  })
})

describe('searching', () => {
  it.each([
    [{ query: '', category: 'all' }, false],
    [{ query: '   ', category: 'all' }, false],
    [{ query: ' a ', category: 'all' }, true],
    [{ query: '', category: 'folder' }, true],
  ] as const)('%j searches: %s', (state, expected) => {
    expect(isSearching({ match: 'contains', ...state })).toBe(expected)
  })
})

describe('sort rules', () => {
  const s = (key: SortKey, order: SortState['order']): SortState => ({ key, order })

  it('default orders: names ascending, everything else descending', () => {
    expect((['name', 'createdAt', 'size', 'updatedAt'] as const).map(defaultOrder)).toEqual(['asc', 'desc', 'desc', 'desc'])
  })

  it.each([
    ['size', false, 'size'],
    ['updatedAt', false, 'updatedAt'],
    ['size', true, 'name'],
    ['updatedAt', true, 'name'],
    ['createdAt', true, 'createdAt'],
    ['name', true, 'name'],
  ] as const)('effective key of %s while searching=%s is %s', (key, searching, expected) => {
    expect(effectiveSortKey(key, searching)).toBe(expected)
  })

  it.each([
    ['another key starts with its default order', s('createdAt', 'asc'), 'name', false, s('name', 'asc')],
    ['the key in effect changes nothing', s('size', 'asc'), 'size', false, s('size', 'asc')],
    ['while searching, name is already in effect for size', s('size', 'asc'), 'name', true, s('size', 'asc')],
    ['while searching, creation time replaces the stand-in name', s('size', 'asc'), 'createdAt', true, s('createdAt', 'desc')],
  ] as const)('menu choice: %s', (_name, sort, chosen, searching, expected) => {
    expect(chooseSortKey(sort, chosen, searching)).toEqual(expected)
  })

  it.each([
    ['flips the order of the stored key', s('size', 'desc'), false, s('size', 'asc')],
    ['flips the order in effect and stores the key in effect', s('size', 'desc'), true, s('name', 'asc')],
    ['the same for a stored ascending order', s('updatedAt', 'asc'), true, s('name', 'desc')],
  ] as const)('order button %s', (_name, sort, searching, expected) => {
    expect(flipSortOrder(sort, searching)).toEqual(expected)
  })

  it.each([
    ['name column sorts by name', s('createdAt', 'desc'), 'name', false, s('name', 'asc')],
    ['name column flips while sorting by name', s('name', 'asc'), 'name', false, s('name', 'desc')],
    ['size column sorts by size', s('name', 'asc'), 'size', false, s('size', 'desc')],
    ['size column is disabled while searching', s('name', 'asc'), 'size', true, null],
    ['modified column is disabled while searching', s('createdAt', 'desc'), 'modified', true, null],
    ['modified column flips creation order', s('createdAt', 'desc'), 'modified', false, s('createdAt', 'asc')],
    ['modified column flips modification order', s('updatedAt', 'asc'), 'modified', false, s('updatedAt', 'desc')],
    ['modified column switches from name to modification time', s('name', 'asc'), 'modified', false, s('updatedAt', 'desc')],
  ] as const)('%s', (_name, sort, column, searching, expected) => {
    expect(sortByColumn(sort, column as SortColumn, searching)).toEqual(expected)
  })
})

describe('stored settings', () => {
  it.each([
    ['nothing stored', undefined, s('createdAt', 'desc')],
    ['a valid choice', '{"key":"name","order":"desc"}', s('name', 'desc')],
    ['size with an order that is neither asc nor desc', '{"key":"size","order":"up"}', s('size', 'desc')],
    ['name without an order', '{"key":"name"}', s('name', 'asc')],
    ['an unknown key', '{"key":"colour","order":"asc"}', s('createdAt', 'asc')],
    ['unreadable JSON', '{key', s('createdAt', 'desc')],
    ['JSON that is no object', '42', s('createdAt', 'desc')],
    ['JSON null', 'null', s('createdAt', 'desc')],
  ])('sort: %s', (_name, stored, expected) => {
    const storage = mapStorage(stored === undefined ? {} : { [SORT_STORAGE_KEY]: stored })
    expect(readStoredSort(storage)).toEqual(expected)
  })

  function s(key: SortKey, order: SortState['order']): SortState {
    return { key, order }
  }

  it.each([
    [undefined, 'list'],
    ['grid', 'grid'],
    ['list', 'list'],
    ['GRID', 'list'],
    ['tiles', 'list'],
  ])('view mode %s reads as %s', (stored, expected) => {
    expect(readStoredViewMode(mapStorage(stored === undefined ? {} : { [VIEW_MODE_STORAGE_KEY]: stored }))).toBe(expected)
  })

  it('writes both back, and a storage that refuses is ignored on read and write', () => {
    const storage = mapStorage()
    writeStoredSort(storage, s('size', 'asc'))
    writeStoredViewMode(storage, 'grid')
    expect(storage.getItem(SORT_STORAGE_KEY)).toBe('{"key":"size","order":"asc"}')
    expect(storage.getItem(VIEW_MODE_STORAGE_KEY)).toBe('grid')

    const broken = mapStorage({}, true)
    expect(() => writeStoredSort(broken, s('size', 'asc'))).not.toThrow()
    expect(() => writeStoredViewMode(broken, 'grid')).not.toThrow()
    expect(readStoredSort(broken)).toEqual(s('createdAt', 'desc'))
    expect(readStoredViewMode(broken)).toBe('list')
    expect(readStoredSort(null)).toEqual(s('createdAt', 'desc'))
  })
})
