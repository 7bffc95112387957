// @vitest-environment node
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { ApiError, compareBytes, createApi, createHttpClient, moveNodes, normaliseQuota, toBigInt, type Api } from '../src/api'
import { json, memoryStore, startRecordingServer, type RecordingServer } from './support/recordingServer'

let server: RecordingServer
let api: Api

beforeAll(async () => {
  server = await startRecordingServer()
})
afterAll(() => server.close())
beforeEach(() => {
  server.seen.length = 0
  api = createApi(createHttpClient(`${server.origin}/v1/`, memoryStore({ accessToken: 'A', refreshToken: 'R' })))
})

type Case = [name: string, call: (api: Api) => Promise<unknown>, method: string, url: string, body?: unknown]

// Every operation: method, path (ids percent-encoded), query in the documented order, body.
const operations: Case[] = [
  ['system.health', (a) => a.system.health(), 'GET', '/health'],
  ['connectivity.targets', (a) => a.connectivity.targets(), 'GET', '/connectivity/targets'],
  ['auth.me', (a) => a.auth.me(), 'GET', '/auth/me'],
  ['auth.logout', (a) => a.auth.logout('R9'), 'POST', '/auth/logout', { refreshToken: 'R9' }],
  ['files.list defaults at the root', (a) => a.files.list(), 'GET', '/files?skip=0&take=100'],
  ['files.list with a trimmed search and no parent', (a) => a.files.list(null, 0, 50, { q: '  a b  ' }), 'GET', '/files?skip=0&take=50&q=a+b'],
  ['files.list with a blank search', (a) => a.files.list('p', 0, 50, { q: '   ' }), 'GET', '/files?skip=0&take=50&parentId=p'],
  [
    'files.list with every option',
    (a) => a.files.list('p/1', 10, 20, { q: 'x', match: 'prefix', category: 'image', cursor: 'c1', sort: 'name', order: 'asc', foldersFirst: true }),
    'GET',
    '/files?skip=10&take=20&parentId=p%2F1&q=x&match=prefix&category=image&cursor=c1&sort=name&order=asc&foldersFirst=true',
  ],
  ['files.list foldersFirst unset', (a) => a.files.list(undefined, 0, 5, { foldersFirst: false, sort: 'size' }), 'GET', '/files?skip=0&take=5&sort=size'],
  [
    'files.presignPreview',
    (a) => a.files.presignPreview('n 1', [{ slot: 'list', contentType: 'image/webp', size: 3 }]),
    'POST',
    '/files/n%201/preview/presign',
    { assets: [{ slot: 'list', contentType: 'image/webp', size: 3 }] },
  ],
  ['files.updatePreview', (a) => a.files.updatePreview('n1', { v: 1, status: 'none' }), 'PATCH', '/files/n1/preview', { preview: { v: 1, status: 'none' } }],
  ['files.claimPreviewLease', (a) => a.files.claimPreviewLease('n1', 'cloud'), 'POST', '/files/n1/preview/lease', { group: 'cloud' }],
  ['files.releasePreviewLease', (a) => a.files.releasePreviewLease('n1', 'cloud', 't'), 'DELETE', '/files/n1/preview/lease', { group: 'cloud', token: 't' }],
  ['files.trash defaults', (a) => a.files.trash(), 'GET', '/files/trash?skip=0&take=100'],
  ['files.trash page', (a) => a.files.trash(100, 50), 'GET', '/files/trash?skip=100&take=50'],
  ['files.purgeTrash', (a) => a.files.purgeTrash('a?b'), 'DELETE', '/files/trash/a%3Fb'],
  ['files.purgeTrashBatch', (a) => a.files.purgeTrashBatch(['a', 'b']), 'POST', '/files/trash/purge', { nodeIds: ['a', 'b'] }],
  ['files.purgeTrashAll', (a) => a.files.purgeTrashAll(), 'POST', '/files/trash/purge', { all: true }],
  ['files.createFolder in a folder', (a) => a.files.createFolder('新建', 'p'), 'POST', '/files/folders', { name: '新建', parentId: 'p' }],
  ['files.createFolder at the root', (a) => a.files.createFolder('x', null), 'POST', '/files/folders', { name: 'x' }],
  ['files.rename', (a) => a.files.rename('n1', 'b.txt'), 'PATCH', '/files/n1', { name: 'b.txt' }],
  ['files.move', (a) => a.files.move('n1', null), 'POST', '/files/n1/move', { parentId: null }],
  ['files.moveMany', (a) => a.files.moveMany(['a', 'b'], 'p'), 'POST', '/files/move', { ids: ['a', 'b'], parentId: 'p' }],
  ['files.remove', (a) => a.files.remove('n1'), 'DELETE', '/files/n1'],
  ['files.restore (no body)', (a) => a.files.restore('n1'), 'POST', '/files/n1/restore'],
  ['files.accessUrl', (a) => a.files.accessUrl('n1'), 'GET', '/files/n1/access-url'],
  ['files.downloadUrl', (a) => a.files.downloadUrl('n1'), 'GET', '/files/n1/download-url'],
  ['shares.current', (a) => a.shares.current(['n1']), 'POST', '/shares/current', { nodeIds: ['n1'] }],
  ['shares.activeForNode', (a) => a.shares.activeForNode('n/1'), 'GET', '/shares/node/n%2F1/active'],
  [
    'shares.create without a start',
    (a) => a.shares.create({ nodeId: 'n1', password: null, expiresAt: null, allowDownload: true }),
    'POST',
    '/shares',
    { nodeId: 'n1', password: null, expiresAt: null, allowDownload: true },
  ],
  [
    'shares.create with a start',
    (a) => a.shares.create({ nodeId: 'n1', password: 'pw', startsAt: '2030-01-01T00:00:00Z', expiresAt: '2030-02-01T00:00:00Z', allowDownload: false }),
    'POST',
    '/shares',
    { nodeId: 'n1', password: 'pw', startsAt: '2030-01-01T00:00:00Z', expiresAt: '2030-02-01T00:00:00Z', allowDownload: false },
  ],
  ['shares.list defaults', (a) => a.shares.list(), 'GET', '/shares?skip=0&take=50'],
  ['shares.list by status', (a) => a.shares.list('ACTIVE', 50, 50), 'GET', '/shares?skip=50&take=50&status=ACTIVE'],
  ['shares.copyCredentials', (a) => a.shares.copyCredentials('s1'), 'GET', '/shares/s1/copy'],
  ['shares.revoke', (a) => a.shares.revoke('s1'), 'DELETE', '/shares/s1'],
  [
    'uploads.init at the root',
    (a) => a.uploads.init({ clientRequestId: 'c', parentId: null, name: 'a.bin', size: '10', sha256: 'ab'.repeat(32), mimeType: 'application/octet-stream' }),
    'POST',
    '/uploads/init',
    { clientRequestId: 'c', name: 'a.bin', size: '10', sha256: 'ab'.repeat(32), mimeType: 'application/octet-stream' },
  ],
  [
    'uploads.init in a folder',
    (a) => a.uploads.init({ clientRequestId: 'c', parentId: 'p', name: 'a.bin', size: 10, sha256: 'ab'.repeat(32), mimeType: 'text/plain' }),
    'POST',
    '/uploads/init',
    { clientRequestId: 'c', parentId: 'p', name: 'a.bin', size: 10, sha256: 'ab'.repeat(32), mimeType: 'text/plain' },
  ],
  ['uploads.listParts', (a) => a.uploads.listParts('s 1'), 'GET', '/uploads/s%201/parts'],
  ['uploads.presign', (a) => a.uploads.presign('s1', [1, 2]), 'POST', '/uploads/s1/parts', { partNumbers: [1, 2] }],
  ['uploads.complete', (a) => a.uploads.complete('s1', [{ partNumber: 1, etag: '"e"' }]), 'POST', '/uploads/s1/complete', { parts: [{ partNumber: 1, etag: '"e"' }] }],
  ['uploads.abort', (a) => a.uploads.abort('s1'), 'DELETE', '/uploads/s1'],
]

describe('createApi operations', () => {
  it.each(operations)('%s', async (_name, call, method, url, body) => {
    server.handle((_req, _body, res) => json(res, 200, { freeBytes: '1' }))
    await call(api)
    expect(server.seen).toHaveLength(1)
    const seen = server.seen[0]
    expect({ method: seen.method, url: seen.url }).toEqual({ method, url: `/v1${url}` })
    if (body === undefined) {
      expect(seen.body).toBe('')
      expect(seen.type).toBeUndefined()
    } else {
      // Key order is part of the contract: compare the text.
      expect(seen.body).toBe(JSON.stringify(body))
      expect(seen.type).toBe('application/json')
    }
    expect(seen.auth).toBe('Bearer A')
  })

  it('sends health and logout without renewing on 401', async () => {
    server.handle((_req, _body, res) => json(res, 401, { message: 'no' }))
    await expect(api.system.health()).rejects.toMatchObject({ status: 401 })
    await expect(api.auth.logout('R')).rejects.toMatchObject({ status: 401 })
    expect(server.seen.map((r) => r.url)).toEqual(['/v1/health', '/v1/auth/logout'])
  })
})

describe('answers without content', () => {
  // Operations whose answer is ignored accept an empty 2xx body; the others need JSON.
  const empty: Array<[string, (a: Api) => Promise<unknown>, number]> = [
    ['files.remove', (a) => a.files.remove('n'), 200],
    ['files.restore', (a) => a.files.restore('n'), 201],
    ['files.updatePreview', (a) => a.files.updatePreview('n', {}), 200],
    ['files.releasePreviewLease', (a) => a.files.releasePreviewLease('n', 'cloud', 't'), 200],
    ['shares.revoke', (a) => a.shares.revoke('s'), 200],
    ['uploads.abort', (a) => a.uploads.abort('s'), 200],
    ['auth.logout', (a) => a.auth.logout('r'), 201],
  ]
  it.each(empty)('%s resolves with nothing on an empty %i', async (_name, call, status) => {
    server.handle((_req, _body, res) => {
      res.writeHead(status)
      res.end()
    })
    await expect(call(api)).resolves.toBeUndefined()
  })

  it('an operation with an answer fails on an empty 2xx body with the parser error', async () => {
    server.handle((_req, _body, res) => {
      res.writeHead(200)
      res.end()
    })
    const failure = await api.files.rename('n', 'x').catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(SyntaxError)
    expect(failure).not.toBeInstanceOf(ApiError)
  })

  it('an ignored answer that carries JSON is still parsed', async () => {
    server.handle((_req, _body, res) => json(res, 200, { ok: true }))
    await expect(api.files.remove('n')).resolves.toEqual({ ok: true })
  })
})

describe('usage', () => {
  const MiB = 1024 * 1024
  it.each([
    ['negative freeBytes and no personalOverBytes', { freeBytes: `-${MiB}` }, String(MiB)],
    ['positive freeBytes', { freeBytes: '5' }, '0'],
    ['zero freeBytes', { freeBytes: '0' }, '0'],
    ['an explicit personalOverBytes', { freeBytes: '-5', personalOverBytes: '7' }, '7'],
    ['counts beyond 2^53', { freeBytes: '-18014398509481985' }, '18014398509481985'],
  ])('%s', async (_name, answer, over) => {
    server.handle((_req, _body, res) => json(res, 200, { quotaBytes: '1', usedBytes: '0', reservedBytes: '0', ...answer }))
    const quota = await api.files.usage()
    expect(quota.personalOverBytes).toBe(over)
    expect(quota.organization).toBeNull()
  })

  it('keeps the organization record and fails without freeBytes', async () => {
    const organization = { name: 'o', frozen: false, poolQuotaBytes: '9', poolUsedBytes: '1', poolOverBytes: '0', myPoolBytes: '1' }
    expect(normaliseQuota({ freeBytes: '1', organization }).organization).toEqual(organization)
    server.handle((_req, _body, res) => json(res, 200, { quotaBytes: '1' }))
    await expect(api.files.usage()).rejects.toThrow('freeBytes')
  })
})

describe('byte counts', () => {
  it.each([
    ['9007199254740993', '9007199254740992', 1],
    ['-1', '0', -1],
    [' 42 ', 42, 0],
    ['100000000000000000000', '99999999999999999999', 1],
  ] as const)('%s vs %s', (a, b, expected) => {
    expect(compareBytes(a, b)).toBe(expected)
  })

  it.each(['1.5', 'abc', '', '1e3'])('refuses %j', (text) => {
    expect(() => toBigInt(text)).toThrow(RangeError)
  })
})

describe('moveNodes', () => {
  it('moves one node with a single move and names it from the answer', async () => {
    server.handle((_req, _body, res) => json(res, 200, { id: 'a', name: 'renamed-by-service' }))
    const result = await moveNodes(api, [{ id: 'a', name: 'A' }], 'p')
    expect(result).toEqual({ total: 1, moved: 1, failures: [], movedNames: ['renamed-by-service'] })
    expect(server.seen.map((r) => r.url)).toEqual(['/v1/files/a/move'])
  })

  it('moves several with one batch and names failures by the given nodes, else by id', async () => {
    server.handle((_req, _body, res) =>
      json(res, 200, {
        items: [
          { id: 'a', ok: true, node: { id: 'a' } },
          { id: 'b', ok: false, error: { code: 'NAME_CONFLICT' } },
          { id: 'zzz', ok: false, error: { code: 'NODE_NOT_FOUND' } },
        ],
        moved: 1,
      }),
    )
    const result = await moveNodes(
      api,
      [
        { id: 'a', name: 'A' },
        { id: 'b', name: 'B' },
        { id: 'c', name: 'C' },
      ],
      null,
    )
    expect(result).toEqual({
      total: 3,
      moved: 1,
      failures: [
        { name: 'B', error: { code: 'NAME_CONFLICT' } },
        { name: 'zzz', error: { code: 'NODE_NOT_FOUND' } },
      ],
      movedNames: ['A'],
    })
    expect(server.seen.map((r) => r.url)).toEqual(['/v1/files/move'])
  })
})
