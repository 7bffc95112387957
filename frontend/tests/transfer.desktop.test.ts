import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../src/api'
import { installI18n } from '../src/i18n'
import { reportError } from '../src/telemetry/reporter'
import { bareFileName, createDesktopTransfer, createUploadableFile, previewExtension, type TransferApi } from '../src/transfer/desktop'
import { toByteBuffer } from '../src/transfer/bytes'
import type { UploadedFile } from '../src/transfer'
import { createPartScheduler, createUploadControl, UploadCancelledError, type NetworkMonitor } from '../src/upload'
import { deferred, flushPromises, installScriptedBridge } from './support/scriptedBridge'

vi.mock('../src/telemetry/reporter', async (original) => ({ ...(await original<object>()), reportError: vi.fn() }))

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/
const online: NetworkMonitor = { isOffline: () => false, waitForOnline: () => Promise.resolve() }
const SOURCE = { path: '/home/u/clip.mp4', name: 'clip.mp4', size: 8, mimeType: 'video/mp4' }

let bridge: ReturnType<typeof installScriptedBridge>

function fakeApi(overrides: Partial<TransferApi['uploads']> = {}): TransferApi & { uploads: Record<string, ReturnType<typeof vi.fn>> } {
  return {
    uploads: {
      init: vi.fn(async () => ({ sessionId: 's1', partSize: 4, totalParts: 2, presignExpires: 3600 })),
      listParts: vi.fn(async () => ({ parts: [] })),
      presign: vi.fn(async (_id: string, numbers: number[]) => ({ parts: numbers.map((n) => ({ partNumber: n, url: `https://storage.test/p${n}` })) })),
      complete: vi.fn(async () => ({ node: { id: 'node-1', name: 'clip.mp4' } })),
      abort: vi.fn(async () => undefined),
      ...overrides,
    } as never,
    files: { downloadUrl: vi.fn(async (id: string) => ({ url: `https://storage.test/download/${id}` })) },
  }
}

const engineOptions = () => ({ scheduler: createPartScheduler(), network: online, random: () => 0 })

beforeAll(() => {
  installI18n('zh-CN')
})
beforeEach(() => {
  bridge = installScriptedBridge()
  vi.mocked(reportError).mockClear()
})
afterEach(() => bridge.remove())

describe('the file as it is at its turn', () => {
  const SNAPSHOT = { sha256: 'cd'.repeat(32), size: 12, identity: 'id-now' }
  const CHOSEN = { ...SOURCE, realPath: '/data/u/clip.mp4' }
  const uploadOnce = (api: ReturnType<typeof fakeApi>, source: typeof SOURCE = CHOSEN, onStoredFrom?: (file: UploadedFile) => void) =>
    createDesktopTransfer(api).upload(source, 'folder-1', () => {}, createUploadControl({ taskId: 'task-t' }), null, { ...engineOptions(), onStoredFrom })

  beforeEach(() => {
    bridge
      .on('hash_file', () => SNAPSHOT)
      .on('put_part', (args: { start: number }) => `"e${args.start}"`)
      .on('finish_upload_part', () => null)
      .on('file_info', () => ({ ...CHOSEN, size: 12, identity: SNAPSHOT.identity }))
      .on('register_upload_task', () => null)
      .on('finish_upload', () => null)
  })

  it('declares and cuts the size hashed at its turn (grown since the pick), reading the resolved path only from the file hashed', async () => {
    const api = fakeApi({ init: vi.fn(async () => ({ sessionId: 's1', partSize: 4, totalParts: 3 })) as never })
    const storedFrom = vi.fn()
    await uploadOnce(api, CHOSEN, storedFrom)
    expect(bridge.argsOf('hash_file')).toEqual([{ path: '/data/u/clip.mp4', taskId: 'task-t', snapshot: true }])
    // The stored file's previews are told the file as it was hashed and sent.
    expect(storedFrom.mock.calls).toEqual([[{ path: '/data/u/clip.mp4', size: 12, identity: 'id-now' }]])
    expect(api.uploads.init).toHaveBeenCalledWith(expect.objectContaining({ size: 12, sha256: SNAPSHOT.sha256 }))
    const parts = bridge.argsOf('put_part') as Array<Record<string, unknown>>
    expect(parts.map((part) => [part.start, part.end, part.path, part.identity])).toEqual([
      [0, 4, '/data/u/clip.mp4', 'id-now'],
      [4, 8, '/data/u/clip.mp4', 'id-now'],
      [8, 12, '/data/u/clip.mp4', 'id-now'],
    ])
    // Checked once more before complete, without following links.
    expect(bridge.argsOf('file_info')).toEqual([{ path: '/data/u/clip.mp4', noFollow: true }])
    // The record keeps the session and the file it was opened for.
    expect(bridge.argsOf('register_upload_task')).toEqual([
      { taskId: 'task-t', localPath: '/data/u/clip.mp4', parentId: 'folder-1', clientRequestId: expect.any(String), sessionId: 's1', sourceIdentity: 'id-now' },
    ])
  })

  it('a file shrunk since the pick is declared at its size now', async () => {
    bridge.on('hash_file', () => ({ ...SNAPSHOT, size: 3 })).on('file_info', () => ({ ...CHOSEN, size: 3, identity: SNAPSHOT.identity }))
    const api = fakeApi({ init: vi.fn(async () => ({ sessionId: 's1', partSize: 4, totalParts: 1 })) as never })
    await uploadOnce(api)
    expect(api.uploads.init).toHaveBeenCalledWith(expect.objectContaining({ size: 3 }))
    expect((bridge.argsOf('put_part') as Array<{ end: number }>).map((part) => part.end)).toEqual([3])
  })

  it.each([
    ['a part', () => bridge.on('put_part', (args: { start: number }) => (args.start === 4 ? Promise.reject('UPLOAD_SOURCE_CHANGED:本地文件已变化：/data/u/clip.mp4') : '"e0"'))],
    ['complete', () => bridge.on('file_info', () => ({ ...CHOSEN, identity: 'id-replaced' }))],
  ])('a file replaced before %s stops the run as changed, and nothing is completed', async (_when, change) => {
    change()
    const api = fakeApi({ init: vi.fn(async () => ({ sessionId: 's1', partSize: 4, totalParts: 3 })) as never })
    const storedFrom = vi.fn()
    const failure = await uploadOnce(api, CHOSEN, storedFrom).catch((error: unknown) => error)
    expect(failure).toBeInstanceOf(ApiError)
    expect(failure).toMatchObject({ code: 'UPLOAD_SOURCE_CHANGED' })
    expect(api.uploads.complete).not.toHaveBeenCalled()
    expect(storedFrom).not.toHaveBeenCalled()
  })

  it('a link swapped in is refused before any digest reaches the service', async () => {
    bridge.on('hash_file', () => Promise.reject('UPLOAD_SOURCE_LINK:所选文件或其所在文件夹已被替换为链接，未读取：/data/u/clip.mp4'))
    const api = fakeApi()
    const failure = await uploadOnce(api).catch((error: unknown) => error)
    expect(failure).toMatchObject({ code: 'UPLOAD_SOURCE_LINK', message: '所选文件或其所在文件夹已被替换为链接，未读取：/data/u/clip.mp4' })
    expect(api.uploads.init).not.toHaveBeenCalled()
    expect(bridge.commands()).not.toContain('put_part')
  })

  it('a file an earlier run opened a session for, changed since, fails once as changed; its retry takes it as it is', async () => {
    const source = { ...CHOSEN, changedSinceRecord: true }
    const api = fakeApi({ init: vi.fn(async () => ({ sessionId: 's2', partSize: 4, totalParts: 3 })) as never })
    await expect(uploadOnce(api, source)).rejects.toMatchObject({ code: 'UPLOAD_SOURCE_CHANGED' })
    expect(bridge.commands()).not.toContain('hash_file')
    await expect(uploadOnce(api, source)).resolves.toEqual({ id: 'node-1', name: 'clip.mp4' })
    expect(api.uploads.init).toHaveBeenCalledTimes(1)
  })
})

describe('part upload glue', () => {
  it('fails with the reason of a signal that has already fired and sends nothing', async () => {
    const file = createUploadableFile(SOURCE, 'task-1')
    const controller = new AbortController()
    const reason = new UploadCancelledError()
    controller.abort(reason)
    await expect(file.putPart('https://storage.test/p1', 0, 4, controller.signal)).rejects.toBe(reason)
    expect(bridge.calls).toEqual([])
  })

  it('sends put_part under a fresh attempt key, then finish_upload_part for that key', async () => {
    bridge.on('put_part', () => '"etag-1"').on('finish_upload_part', () => null)
    const file = createUploadableFile(SOURCE, 'task-1')
    await expect(file.putPart('https://storage.test/p1', 0, 4, new AbortController().signal)).resolves.toBe('"etag-1"')
    await file.putPart('https://storage.test/p2', 4, 8, new AbortController().signal)
    const [first, second] = bridge.argsOf('put_part') as Array<Record<string, unknown>>
    expect(first).toEqual({ path: SOURCE.path, url: 'https://storage.test/p1', start: 0, end: 4, taskId: 'task-1', attemptId: expect.stringMatching(UUID) })
    expect(second!.attemptId).not.toBe(first!.attemptId)
    expect(bridge.commands()).toEqual(['put_part', 'finish_upload_part', 'put_part', 'finish_upload_part'])
    expect(bridge.argsOf('finish_upload_part')).toEqual([
      { taskId: 'task-1', attemptId: first!.attemptId },
      { taskId: 'task-1', attemptId: second!.attemptId },
    ])
  })

  it('cancels a running attempt once, however often it is aborted, and finishes it after the cancel answered', async () => {
    const put = deferred<string>()
    const cancel = deferred<null>()
    bridge
      .on('put_part', () => put.promise)
      .on('cancel_upload_attempt', () => cancel.promise)
      .on('finish_upload_part', () => null)
    const controller = new AbortController()
    const attempt = createUploadableFile(SOURCE, 'task-1').putPart('https://storage.test/p1', 0, 4, controller.signal)
    await flushPromises()
    controller.abort('stop')
    controller.abort('stop again')
    put.reject('上传已取消')
    await flushPromises()
    expect(bridge.commands()).toEqual(['put_part', 'cancel_upload_attempt'])
    cancel.resolve(null)
    await expect(attempt).rejects.toBe('上传已取消')
    expect(bridge.commands()).toEqual(['put_part', 'cancel_upload_attempt', 'finish_upload_part'])
    const { attemptId } = bridge.argsOf('put_part')[0] as { attemptId: string }
    expect(bridge.argsOf('cancel_upload_attempt')).toEqual([{ taskId: 'task-1', attemptId }])
  })

  it.each([
    ['UPLOAD_PART_FAILED:403:分片上传失败', { status: 403, code: 'UPLOAD_PART_FAILED' }],
    ['UPLOAD_NETWORK:reset:网络请求失败，请稍后重试', { status: 0, code: 'UPLOAD_NETWORK', params: { kind: 'reset' } }],
  ])('converts the rejection %j and still finishes the attempt, ignoring its failure', async (text, expected) => {
    bridge
      .on('put_part', () => {
        throw text
      })
      .on('finish_upload_part', () => {
        throw 'registry gone'
      })
    const failure = await createUploadableFile(SOURCE, 'task-1')
      .putPart('https://storage.test/p1', 0, 4, new AbortController().signal)
      .catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(ApiError)
    expect(failure).toMatchObject(expected)
    expect(bridge.commands()).toEqual(['put_part', 'finish_upload_part'])
  })

  it('hashes under the task key', async () => {
    bridge.on('hash_file', () => 'ab'.repeat(32))
    await expect(createUploadableFile(SOURCE, 'task-1').sha256(new AbortController().signal)).resolves.toBe('ab'.repeat(32))
    expect(bridge.argsOf('hash_file')).toEqual([{ path: SOURCE.path, taskId: 'task-1' }])
  })

  it('describes the file for the engine, without a MIME type when the program knows none', () => {
    expect(createUploadableFile({ ...SOURCE, mimeType: null }, 't')).toMatchObject({ name: 'clip.mp4', size: 8, mimeType: undefined })
  })
})

describe('upload', () => {
  it('runs the engine under the control id and finishes the task after it settled', async () => {
    bridge
      .on('hash_file', (args: { snapshot?: boolean }) => (args.snapshot ? { sha256: 'ab'.repeat(32), size: 8, identity: 'id-1' } : 'ab'.repeat(32)))
      .on('put_part', (args: { start: number }) => `"e${args.start}"`)
      .on('finish_upload_part', () => null)
      .on('file_info', () => ({ ...SOURCE, realPath: SOURCE.path, identity: 'id-1' }))
      .on('register_upload_task', () => null)
      .on('finish_upload', () => null)
    const api = fakeApi()
    const control = createUploadControl({ taskId: 'task-9' })
    const progress: unknown[] = []
    const node = await createDesktopTransfer(api).upload(SOURCE, 'folder-1', (p) => progress.push(p), control, null, engineOptions())
    expect(node).toEqual({ id: 'node-1', name: 'clip.mp4' })
    expect(progress).toEqual([{ percent: 0 }, { percent: 50 }, { percent: 100 }, { percent: 100 }])
    const commands = bridge.commands()
    expect(commands[0]).toBe('hash_file')
    expect(commands[commands.length - 1]).toBe('finish_upload')
    expect(commands.filter((c) => c === 'put_part')).toHaveLength(2)
    expect(commands).not.toContain('cancel_upload')
    expect(bridge.argsOf('finish_upload')).toEqual([{ taskId: 'task-9' }])
    expect(api.uploads.complete).toHaveBeenCalledWith('s1', [
      { partNumber: 1, etag: '"e0"' },
      { partNumber: 2, etag: '"e4"' },
    ])
  })

  it('on cancel: cancel_upload once, running attempts cancelled and finished, the session deleted, finish_upload last', async () => {
    const cancelTask = deferred<null>()
    const running = new Map<string, (reason: string) => void>()
    bridge
      .on('hash_file', () => 'ab'.repeat(32))
      .on('put_part', (args: { attemptId: string }) => new Promise((_, reject) => running.set(args.attemptId, reject)))
      .on('cancel_upload_attempt', (args: { attemptId: string }) => {
        running.get(args.attemptId)?.('上传已取消')
        return null
      })
      .on('cancel_upload', () => cancelTask.promise)
      .on('finish_upload_part', () => null)
      .on('finish_upload', () => null)
    const api = fakeApi()
    const control = createUploadControl({ taskId: 'task-c' })
    const run = createDesktopTransfer(api).upload(SOURCE, null, () => {}, control, null, engineOptions())
    for (let i = 0; i < 50 && running.size < 2; i++) await flushPromises()
    expect(running.size).toBe(2)
    control.cancel()
    await flushPromises()
    // The engine has unwound; finish_upload waits for the task's cancel to answer.
    expect(bridge.commands()).not.toContain('finish_upload')
    cancelTask.resolve(null)
    await expect(run).rejects.toBeInstanceOf(UploadCancelledError)

    const commands = bridge.commands('cancel_upload', 'cancel_upload_attempt', 'finish_upload_part', 'finish_upload')
    expect(commands.filter((c) => c === 'cancel_upload')).toHaveLength(1)
    expect(commands.filter((c) => c === 'cancel_upload_attempt')).toHaveLength(2)
    expect(commands.filter((c) => c === 'finish_upload_part')).toHaveLength(2)
    expect(commands[commands.length - 1]).toBe('finish_upload')
    // Each attempt's cancel comes before that attempt's finish.
    for (const [attemptId] of running) {
      const order = bridge.calls.filter((call) => (call.args as { attemptId?: string } | undefined)?.attemptId === attemptId).map((call) => call.command)
      expect(order).toEqual(['put_part', 'cancel_upload_attempt', 'finish_upload_part'])
    }
    expect(api.uploads.abort).toHaveBeenCalledWith('s1')
    expect(control.phase).toBe('cancelled')
  })

  it('passes the engine error on unchanged and still finishes, ignoring failures of the finish', async () => {
    bridge
      .on('hash_file', () => {
        throw '文件读写失败'
      })
      .on('finish_upload', () => {
        throw 'gone'
      })
    const run = createDesktopTransfer(fakeApi()).upload(SOURCE, null, () => {}, createUploadControl(), null, engineOptions())
    await expect(run).rejects.toBe('文件读写失败')
    expect(bridge.commands()).toEqual(['hash_file', 'finish_upload'])
  })
})

describe('pickers', () => {
  const info = (path: string) => ({ path, name: path.split('/').pop(), size: 3, mimeType: null })

  it.each([
    ['one path', '/a/x.txt', ['/a/x.txt']],
    ['a list', ['/a/x.txt', '/b/y.txt'], ['/a/x.txt', '/b/y.txt']],
  ])('pick with %s gives one-segment items', async (_name, answer, paths) => {
    bridge.on('plugin:dialog|open', () => answer).on('file_info', (args: { path: string }) => info(args.path))
    const selection = await createDesktopTransfer(fakeApi()).pick()
    expect(bridge.argsOf('plugin:dialog|open')).toEqual([{ multiple: true, directory: false, title: '选择要上传的文件' }])
    expect(bridge.argsOf('file_info')).toEqual(paths.map((path) => ({ path })))
    expect(selection).toEqual({ files: paths.map((path) => ({ source: info(path), path: [info(path).name] })), directories: [] })
  })

  it('a cancelled pick is an empty selection', async () => {
    bridge.on('plugin:dialog|open', () => null)
    await expect(createDesktopTransfer(fakeApi()).pick()).resolves.toEqual({ files: [], directories: [] })
    await expect(createDesktopTransfer(fakeApi()).pickDirectory()).resolves.toEqual({ files: [], directories: [] })
    expect(bridge.commands()).toEqual(['plugin:dialog|open', 'plugin:dialog|open'])
  })

  it('a path that is no usable file is refused alone, and the user is told; a pick of none such rejects', async () => {
    const { toastManager } = await import('../src/components/toast')
    const added = vi.spyOn(toastManager, 'add').mockImplementation(() => 'toast')
    bridge
      .on('plugin:dialog|open', () => ['/a', '/d/pipe', '/c'])
      .on('file_info', (args: { path: string }) => {
        if (args.path === '/d/pipe') throw '不是文件：/d/pipe'
        return info(args.path)
      })
    const selection = await createDesktopTransfer(fakeApi()).pick()
    expect(selection.files.map((item) => item.source.path)).toEqual(['/a', '/c'])
    expect(added).toHaveBeenCalledTimes(1)
    expect((added.mock.calls[0]![0] as { description: string }).description).toBe('pipe')

    bridge.on('plugin:dialog|open', () => ['/d/pipe'])
    await expect(createDesktopTransfer(fakeApi()).pick()).rejects.toBe('不是文件：/d/pipe')
    added.mockRestore()
  })

  it('pickDirectory maps the scan of the chosen folders', async () => {
    bridge
      .on('plugin:dialog|open', () => '/home/u/A')
      .on('scan_upload_paths', () => ({
        files: [
          { path: '/home/u/A/x.JPG', name: 'x.JPG', size: 5, mimeType: 'image/jpeg', relativePath: ['A', 'x.JPG'] },
          { path: '/home/u/A/B/y.txt', name: 'y.txt', size: 2, mimeType: 'text/plain', relativePath: ['A', 'B', 'y.txt'] },
        ],
        directories: [['A'], ['A', 'B']],
      }))
    const selection = await createDesktopTransfer(fakeApi()).pickDirectory()
    expect(bridge.argsOf('plugin:dialog|open')).toEqual([{ multiple: true, directory: true, title: '选择要上传的文件夹' }])
    expect(bridge.argsOf('scan_upload_paths')).toEqual([{ paths: ['/home/u/A'] }])
    expect(selection).toEqual({
      files: [
        { source: { path: '/home/u/A/x.JPG', name: 'x.JPG', size: 5, mimeType: 'image/jpeg' }, path: ['A', 'x.JPG'] },
        { source: { path: '/home/u/A/B/y.txt', name: 'y.txt', size: 2, mimeType: 'text/plain' }, path: ['A', 'B', 'y.txt'] },
      ],
      directories: [['A'], ['A', 'B']],
    })
  })
})

describe('file drops', () => {
  const handlers = () => ({ hovering: vi.fn(), drop: vi.fn(), error: vi.fn() })

  it('shows hovering on enter, hides it on leave and drop, and scans the dropped paths', async () => {
    const scan = { files: [{ path: '/d/A/f', name: 'f', size: 1, mimeType: null, relativePath: ['A', 'f'] }], directories: [['A']] }
    bridge.on('scan_upload_paths', () => scan)
    const h = handlers()
    createDesktopTransfer(fakeApi()).onDrop(h)
    await flushPromises()
    bridge.emit('window://drag-enter', { paths: ['/d/A'], position: { x: 1, y: 2 } })
    bridge.emit('window://drag-over', { position: { x: 3, y: 4 } })
    bridge.emit('window://drag-leave', null)
    bridge.emit('window://drag-enter', { paths: ['/d/A'], position: { x: 1, y: 2 } })
    bridge.emit('window://drag-drop', { paths: ['/d/A'], position: { x: 5, y: 6 } })
    await flushPromises()
    expect(h.hovering.mock.calls).toEqual([[true], [false], [true], [false]])
    expect(bridge.argsOf('scan_upload_paths')).toEqual([{ paths: ['/d/A'] }])
    expect(h.drop).toHaveBeenCalledWith({ files: [{ source: { path: '/d/A/f', name: 'f', size: 1, mimeType: null }, path: ['A', 'f'] }], directories: [['A']] })
    expect(h.error).not.toHaveBeenCalled()
  })

  it('tells the user what the scan left out, and says nothing when it left out nothing', async () => {
    const { toastManager } = await import('../src/components/toast')
    const added = vi.spyOn(toastManager, 'add').mockImplementation(() => 'toast')
    const skipped = ['/d/A/link', '/d/A/pipe', '/d/b', '/d/c', '/d/e', '/d/f']
    bridge.on('scan_upload_paths', (args: { paths: string[] }) => ({
      files: [],
      directories: [['A']],
      skipped: args.paths.includes('/d/A') ? skipped : [],
    }))
    const h = handlers()
    createDesktopTransfer(fakeApi()).onDrop(h)
    await flushPromises()
    bridge.emit('window://drag-drop', { paths: ['/d/A'], position: { x: 0, y: 0 } })
    await flushPromises()
    expect(added).toHaveBeenCalledTimes(1)
    const toast = added.mock.calls[0]![0] as { title: string; description: string }
    expect(toast.title).toContain('6')
    expect(toast.description).toBe('link, pipe, b, c, e …')
    expect(h.drop).toHaveBeenCalledWith({ files: [], directories: [['A']] })
    bridge.emit('window://drag-drop', { paths: ['/d/B'], position: { x: 0, y: 0 } })
    await flushPromises()
    expect(added).toHaveBeenCalledTimes(1)
    added.mockRestore()
  })

  it('hands a failed scan to the error callback', async () => {
    bridge.on('scan_upload_paths', () => {
      throw '文件或目录名无法解析'
    })
    const h = handlers()
    createDesktopTransfer(fakeApi()).onDrop(h)
    await flushPromises()
    bridge.emit('window://drag-drop', { paths: ['/'], position: { x: 0, y: 0 } })
    await flushPromises()
    expect(h.error).toHaveBeenCalledWith('文件或目录名无法解析')
    expect(h.drop).not.toHaveBeenCalled()
  })

  it('leaves no listener behind when unsubscribed before the subscription is in place', async () => {
    const release = bridge.holdListens()
    const unsubscribe = createDesktopTransfer(fakeApi()).onDrop(handlers())
    unsubscribe()
    release()
    await flushPromises()
    for (const event of ['window://drag-enter', 'window://drag-over', 'window://drag-drop', 'window://drag-leave']) {
      expect(bridge.listenerCount(event)).toBe(0)
    }
  })

  it('unsubscribes every listener', async () => {
    const unsubscribe = createDesktopTransfer(fakeApi()).onDrop(handlers())
    await flushPromises()
    expect(bridge.listenerCount('window://drag-drop')).toBe(1)
    unsubscribe()
    expect(bridge.listenerCount('window://drag-drop')).toBe(0)
    expect(bridge.listenerCount('window://drag-enter')).toBe(0)
  })
})

describe('byte answers', () => {
  it.each([
    ['a buffer', new Uint8Array([1, 2, 3]).buffer, [1, 2, 3]],
    ['a list of numbers', [0, 127, 255], [0, 127, 255]],
    ['a view over part of a buffer', new Uint8Array([9, 1, 2, 9]).subarray(1, 3), [1, 2]],
    ['a view of another width', new Uint16Array([0x0201]), [1, 2]],
    ['an empty list', [], []],
  ])('takes %s', (_name, answer, bytes) => {
    expect([...new Uint8Array(toByteBuffer(answer))]).toEqual(bytes)
  })

  it('keeps a buffer unchanged', () => {
    const buffer = new ArrayBuffer(4)
    expect(toByteBuffer(buffer)).toBe(buffer)
  })

  it.each([
    ['a text', 'abc'],
    ['null', null],
    ['an object', { 0: 1 }],
    ['a list with a non-byte', [1, 256]],
    ['a list with a fraction', [1.5]],
  ])('refuses %s', (_name, answer) => {
    expect(() => toByteBuffer(answer)).toThrow('IPC 字节响应形态不受支持')
  })
})

describe('previews and object I/O', () => {
  /** The uploaded file as the upload took it, and `file_info` answering it as it is now. */
  const UPLOADED: UploadedFile = { path: '/data/u/clip.mp4', size: SOURCE.size, identity: 'id-up' }
  const looksLike = (now: { size?: number; identity?: string } | 'gone') => () => {
    if (now === 'gone') throw '文件读写失败'
    return { ...SOURCE, path: UPLOADED.path, realPath: UPLOADED.path, size: UPLOADED.size, identity: UPLOADED.identity, ...now }
  }

  it('reads a local image whole, capped at 64 MiB, as a blob of the given type, while it is the file uploaded', async () => {
    bridge.on('file_info', looksLike({})).on('read_file_bytes', () => [1, 2, 3])
    const blob = await createDesktopTransfer(fakeApi()).previewImage(UPLOADED, 'image/png')
    expect(bridge.argsOf('read_file_bytes')).toEqual([{ path: UPLOADED.path, maxBytes: 67108864 }])
    // Looked at right before and right after the read, following no link.
    expect(bridge.commands()).toEqual(['file_info', 'read_file_bytes', 'file_info'])
    expect(bridge.argsOf('file_info')).toEqual([
      { path: UPLOADED.path, noFollow: true },
      { path: UPLOADED.path, noFollow: true },
    ])
    expect(blob!.type).toBe('image/png')
    expect([...new Uint8Array(await blob!.arrayBuffer())]).toEqual([1, 2, 3])
  })

  it.each([
    ['edited to the same size before the read', [{ identity: 'id-edited' }], false],
    ['edited to another size before the read', [{ size: 9, identity: 'id-edited' }], false],
    ['gone before the read', ['gone'], false],
    ['edited to the same size during the read', [{}, { identity: 'id-edited' }], true],
    ['gone during the read', [{}, 'gone'], true],
  ] as const)('gives no local image of a file %s', async (_change, looks, read) => {
    const answers = [...looks]
    bridge.on('file_info', () => looksLike(answers.shift() ?? {})()).on('read_file_bytes', () => [4, 5, 6])
    await expect(createDesktopTransfer(fakeApi()).previewImage(UPLOADED, 'image/png')).resolves.toBeNull()
    expect(bridge.commands().includes('read_file_bytes')).toBe(read)
  })

  it('puts a preview object as the raw body with the URL and type as headers', async () => {
    bridge.on('put_object_bytes', () => null)
    await createDesktopTransfer(fakeApi()).putPreviewObject('https://storage.test/preview?sig=1', 'image/webp', new Blob([new Uint8Array([7, 8])]))
    const [call] = bridge.calls
    expect(call!.args).toBeInstanceOf(Uint8Array)
    expect([...(call!.args as Uint8Array)]).toEqual([7, 8])
    expect(call!.options).toEqual({ headers: { 'x-put-url': 'https://storage.test/preview?sig=1', 'x-content-type': 'image/webp' } })
  })

  it('reads remote bytes, capped, and an inclusive range', async () => {
    bridge.on('read_remote_bytes', () => new Uint8Array([5]).buffer).on('read_remote_range', () => new Uint8Array([6, 7]).buffer)
    const transfer = createDesktopTransfer(fakeApi())
    expect([...new Uint8Array(await transfer.readRemote('https://s/o', 1024))]).toEqual([5])
    expect([...new Uint8Array(await transfer.readRemoteRange('https://s/o', 0, 1))]).toEqual([6, 7])
    expect(bridge.argsOf('read_remote_bytes')).toEqual([{ url: 'https://s/o', maxBytes: 1024 }])
    expect(bridge.argsOf('read_remote_range')).toEqual([{ url: 'https://s/o', start: 0, end: 1 }])
  })

  it.each([
    ['movie.MP4', '.mp4'],
    ['archive.tar.gz', '.gz'],
    ['README', ''],
    ['name.abcdefgh', '.abcdefgh'],
    ['name.abcdefghi', ''],
    ['clip.mp-4', ''],
    ['照片.视频', ''],
    ['trailing.', ''],
  ])('a remote file named %j gives the extension %j', (name, extension) => {
    expect(previewExtension(name)).toBe(extension)
  })

  it('copies a remote file under a fresh UUID name, admits it and removes it on release', async () => {
    bridge
      .on('download_preview_source', (args: { fileName: string }) => `/tmp/tessaro-preview/${args.fileName}`)
      .on('allow_asset_read', () => null)
      .on('read_file_bytes', () => [1])
      .on('remove_preview_source', () => {
        throw '文件读写失败'
      })
    const source = await createDesktopTransfer(fakeApi()).remotePreviewSource('https://storage.test/o', 'Holiday.MP4')
    const [{ fileName }] = bridge.argsOf('download_preview_source') as Array<{ url: string; fileName: string }>
    expect(fileName).toMatch(new RegExp(`${UUID.source.slice(1, -1)}\\.mp4$`))
    const path = `/tmp/tessaro-preview/${fileName}`
    expect(bridge.argsOf('allow_asset_read')).toEqual([{ path }])
    expect(source.videoUrl).toBe(`asset://localhost/${encodeURIComponent(path)}`)
    expect((await source.image('image/jpeg')).type).toBe('image/jpeg')
    expect(bridge.argsOf('read_file_bytes')).toEqual([{ path, maxBytes: 67108864 }])
    await expect(source.release()).resolves.toBeUndefined()
    expect(bridge.argsOf('remove_preview_source')).toEqual([{ path }])
  })

  it('names a copy by the UUID alone when the display name has no extension', async () => {
    bridge.on('download_preview_source', () => '/tmp/p').on('allow_asset_read', () => null)
    await createDesktopTransfer(fakeApi()).remotePreviewSource('https://storage.test/o', 'no extension')
    expect((bridge.argsOf('download_preview_source')[0] as { fileName: string }).fileName).toMatch(UUID)
  })

  it('removes the copy and rethrows when it cannot be admitted', async () => {
    bridge
      .on('download_preview_source', () => '/tmp/p.mp4')
      .on('allow_asset_read', () => {
        throw 'ASSET_SCOPE_DENIED: no'
      })
      .on('remove_preview_source', () => null)
    await expect(createDesktopTransfer(fakeApi()).remotePreviewSource('https://s/o', 'a.mp4')).rejects.toBe('ASSET_SCOPE_DENIED: no')
    expect(bridge.commands()).toEqual(['download_preview_source', 'allow_asset_read', 'remove_preview_source'])
  })

  it('admits a local video while it is the file uploaded (its identity and size), following no link', async () => {
    bridge.on('file_info', looksLike({})).on('allow_asset_read', () => null)
    const source = await createDesktopTransfer(fakeApi()).previewVideoSource(UPLOADED)
    expect(source?.url).toBe(`asset://localhost/${encodeURIComponent(UPLOADED.path)}`)
    expect(bridge.argsOf('file_info')).toEqual([{ path: UPLOADED.path, noFollow: true }])
    expect(bridge.argsOf('allow_asset_read')).toEqual([{ path: UPLOADED.path }])
  })

  it.each([
    ['edited to the same size', { identity: 'id-edited' }],
    ['of another size', { size: 9 }],
    ['gone', 'gone'],
  ] as const)('answers null for a local video %s, and admits nothing', async (_change, now) => {
    bridge.on('file_info', looksLike(now)).on('allow_asset_read', () => null)
    await expect(createDesktopTransfer(fakeApi()).previewVideoSource(UPLOADED)).resolves.toBeNull()
    expect(bridge.argsOf('allow_asset_read')).toEqual([])
  })

  it('answers null for a local video that cannot be admitted', async () => {
    bridge.on('file_info', looksLike({})).on('allow_asset_read', () => {
      throw 'ASSET_SCOPE_DENIED: no'
    })
    await expect(createDesktopTransfer(fakeApi()).previewVideoSource(UPLOADED)).resolves.toBeNull()
  })

  it('stops a copy when its signal aborts', async () => {
    const copy = deferred<string>()
    bridge.on('download_preview_source', () => copy.promise).on('cancel_download', () => null)
    const stop = new AbortController()
    const source = createDesktopTransfer(fakeApi()).remotePreviewSource('https://s/o', 'a.png', stop.signal)
    await vi.waitFor(() => expect(bridge.commands()).toEqual(['download_preview_source']))
    stop.abort()
    const [{ taskId }] = bridge.argsOf('download_preview_source') as Array<{ taskId: string }>
    await vi.waitFor(() => expect(bridge.argsOf('cancel_download')).toEqual([{ taskId }]))
    copy.reject('DOWNLOAD_CANCELLED')
    await expect(source).rejects.toBe('DOWNLOAD_CANCELLED')
  })
})

describe('upload records', () => {
  it('records and settles uploads with the native store, each settle sent only once its registration was answered', async () => {
    const registered = deferred<null>()
    bridge.on('register_upload_task', ({ taskId }: { taskId: string }) => (taskId === 't1' ? registered.promise : null)).on('settle_upload_task', () => null)
    const transfer = createDesktopTransfer(fakeApi())
    transfer.trackUpload({ id: 't1', parentId: null, clientRequestId: 'c1', source: SOURCE })
    transfer.settleUpload('t1', 'failed')
    // A retry records the task again and settles it: all in the order given.
    transfer.trackUpload({ id: 't1', parentId: null, clientRequestId: 'c2', source: SOURCE })
    transfer.settleUpload('t1', 'done')
    // Another task does not wait for this one.
    transfer.trackUpload({ id: 't2', parentId: 'p', clientRequestId: 'c3', source: SOURCE })
    transfer.settleUpload('t2', 'cancelled')
    await flushPromises()
    expect(bridge.calls.map((call) => `${call.command} ${(call.args as { taskId: string }).taskId}`)).toEqual([
      'register_upload_task t1',
      'register_upload_task t2',
      'settle_upload_task t2',
    ])
    registered.resolve(null)
    await flushPromises()
    expect(bridge.calls.filter((call) => (call.args as { taskId: string }).taskId === 't1').map((call) => [call.command, call.args])).toEqual([
      ['register_upload_task', { taskId: 't1', localPath: SOURCE.path, parentId: null, clientRequestId: 'c1' }],
      ['settle_upload_task', { taskId: 't1', outcome: 'failed' }],
      ['register_upload_task', { taskId: 't1', localPath: SOURCE.path, parentId: null, clientRequestId: 'c2' }],
      ['settle_upload_task', { taskId: 't1', outcome: 'done' }],
    ])
  })

  it('a settle still follows a registration that failed', async () => {
    bridge
      .on('register_upload_task', () => {
        throw '本地数据库错误'
      })
      .on('settle_upload_task', () => null)
    const transfer = createDesktopTransfer(fakeApi())
    transfer.trackUpload({ id: 't1', parentId: null, clientRequestId: 'c1', source: SOURCE })
    transfer.settleUpload('t1', 'done')
    await flushPromises()
    expect(bridge.commands()).toEqual(['register_upload_task', 'settle_upload_task'])
  })

  it.each([
    ['report.pdf', 'report.pdf'],
    ['docs/2024/report.pdf', 'report.pdf'],
    ['/etc/passwd', 'passwd'],
    ['C:\\Users\\me\\notes.txt', 'notes.txt'],
    ['folder/', 'folder'],
    ['..', 'download'],
    ['a/..', 'download'],
    ['', 'download'],
    [' leading space.txt', ' leading space.txt'],
    ['line\nbreak.txt', 'linebreak.txt'],
  ])('the save dialog suggests %j as %j', (name, expected) => {
    expect(bareFileName(name)).toBe(expected)
  })

  it('reports a failed record as an error and never throws', async () => {
    bridge.on('register_upload_task', () => {
      throw '本地数据库错误'
    })
    expect(() => createDesktopTransfer(fakeApi()).trackUpload({ id: 't1', parentId: 'p', clientRequestId: 'c1', source: SOURCE })).not.toThrow()
    await flushPromises()
    const [error, options] = vi.mocked(reportError).mock.calls[0]!
    expect(error).toBeInstanceOf(Error)
    expect((error as Error).message).toBe('本地数据库错误')
    expect(options).toEqual({ source: 'feature:upload-restore' })
  })
})

describe('work for an account session', () => {
  const refused = (error: unknown) => error instanceof ApiError && error.code === 'ACCOUNT_LEFT'
  const nobody = { name: 'nobody signed in', account: () => null }
  const ended = { name: 'an ended session', account: () => ({ accountId: 'A', ended: true, api: fakeApi() }) }
  const work: Array<{ name: string; begin(transfer: ReturnType<typeof createDesktopTransfer>): Promise<unknown> }> = [
    { name: 'a pick', begin: (transfer) => transfer.pick() },
    { name: 'a folder pick', begin: (transfer) => transfer.pickDirectory() },
    {
      name: 'a drop',
      begin: (transfer) =>
        new Promise((resolve, reject) => {
          transfer.onDrop({ hovering: () => {}, drop: resolve, error: reject })
          void flushPromises().then(() => bridge.emit('window://drag-drop', { paths: ['/d/A'] }))
        }),
    },
    { name: 'a download', begin: (transfer) => transfer.download({ id: 'n1', name: 'a.txt', size: '3' }) },
    { name: 'an upload given no account API', begin: (transfer) => transfer.upload(SOURCE, null, () => {}, createUploadControl(), null, engineOptions()) },
  ]

  it.each(work.flatMap((row) => [nobody, ended].map((who) => ({ ...row, who }))))('$name with $who.name is refused before anything runs', async ({ begin, who }) => {
    bridge.on('finish_upload', () => null)
    const api = fakeApi()
    const failure = await begin(createDesktopTransfer(api, { currentAccount: who.account })).then(
      () => null,
      (error: unknown) => error,
    )
    expect(refused(failure)).toBe(true)
    expect(bridge.commands().filter((command) => command !== 'plugin:event|listen' && command !== 'finish_upload')).toEqual([])
    expect(api.files.downloadUrl).not.toHaveBeenCalled()
    expect(api.uploads.init).not.toHaveBeenCalled()
  })

  it("marks a pick as the account's, and asks a download's address through that account's API", async () => {
    const own = fakeApi()
    const account = { accountId: 'A', ended: false, api: own }
    bridge
      .on('plugin:dialog|open', () => ['/a/x.txt'])
      .on('file_info', () => ({ path: '/a/x.txt', name: 'x.txt', size: 3, mimeType: null }))
      .on('plugin:dialog|save', () => '/home/a/a.txt')
      .on('download_file', () => new Promise(() => {}))
    const adapterApi = fakeApi()
    const transfer = createDesktopTransfer(adapterApi, { currentAccount: () => account })
    expect((await transfer.pick()).chosenBy).toBe(account)
    await transfer.download({ id: 'n1', name: 'a.txt', size: '3' })
    expect(own.files.downloadUrl).toHaveBeenCalledWith('n1')
    expect(adapterApi.files.downloadUrl).not.toHaveBeenCalled()
  })
})
