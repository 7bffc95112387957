import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { computed, nextTick, shallowRef, watch } from 'vue'
import { AccountLeftError, ApiError, type HttpClient, type RequestOptions, type UserRecord } from '../src/api'
import { createSession, type AccountSession, type RealtimeCallbacks, type Session } from '../src/session'
import { reportError } from '../src/telemetry/reporter'
import { createSessionUploadQueue, createUploadQueue, SHUTDOWN_WAIT_MS, type UploadQueue } from '../src/uploads'
import { oweAbort, owedAborts, recordUploadOwner, uploadOwner } from '../src/uploads/owners'
import { RESTORE_BATCH_SIZE, restorePendingUploads, type PendingUpload } from '../src/uploads/restore'
import { installScriptedBridge } from './support/scriptedBridge'
import { memoryStore } from './support/recordingServer'
import { DIGEST, fakeTransfer, info, instantService, item, sessionService, settle } from './support/uploadFakes'

vi.mock('../src/telemetry/reporter', async (original) => ({ ...(await original<object>()), reportError: vi.fn() }))

let bridge: ReturnType<typeof installScriptedBridge>
let pending: PendingUpload[]
const onDisk = new Set<string>()

const record = (taskId: string, owner: string | null, parentId: string | null = 'folder-1'): PendingUpload => {
  if (owner) recordUploadOwner(taskId, owner)
  return { taskId, localPath: `/home/me/${taskId}.bin`, parentId, clientRequestId: `crid-${taskId}` }
}

/**
 * The parts of a session the restore reads, over a real upload queue: every change of the user
 * ends the account session signed in and begins the next one, as the session does.
 */
function sessionWith(user: UserRecord | null) {
  const service = instantService()
  const { transfer } = fakeTransfer(service)
  const current = shallowRef<UserRecord | null>(user)
  const api = { files: { createFolder: vi.fn() }, uploads: { abort: vi.fn(async (_sessionId: string) => undefined) } }
  const accountOf = (next: UserRecord | null) => (next ? ({ accountId: next.id as string, ended: false, api } as unknown as AccountSession & { ended: boolean }) : null)
  const accountSession = shallowRef(accountOf(user))
  watch(
    current,
    (next) => {
      if (accountSession.value) accountSession.value.ended = true
      accountSession.value = accountOf(next)
    },
    { flush: 'sync' },
  )
  const queue = createUploadQueue(api, { currentAccount: () => accountSession.value as never })
  const accountId = computed(() => current.value?.id ?? null)
  const session = { user: current, accountId, accountSession, uploads: queue, api } as unknown as Session<UploadQueue>
  return { session, queue, transfer, user: current, api, service }
}

beforeEach(() => {
  localStorage.clear()
  onDisk.clear()
  pending = []
  vi.mocked(reportError).mockClear()
  bridge = installScriptedBridge()
    .on('list_pending_upload_tasks', () => pending)
    .on('file_info', ({ path }: { path: string }) => {
      if (!onDisk.has(path)) throw '文件读写失败'
      return info(path.slice('/home/me/'.length), 12)
    })
})
afterEach(() => bridge.remove())

describe('restorePendingUploads', () => {
  it('re-submits an existing file under its stored id, request id and folder; settles a deleted one "cancelled"', async () => {
    pending = [record('gone', 'u1'), record('kept', 'u1', 'folder-9')]
    onDisk.add('/home/me/kept.bin')
    const { session, queue, transfer } = sessionWith({ id: 'u1' })
    await restorePendingUploads(session, transfer)
    await settle()

    expect(transfer.settleUpload.mock.calls).toEqual([
      ['gone', 'cancelled'],
      ['kept', 'done'],
    ])
    expect(transfer.trackUpload).toHaveBeenCalledTimes(1)
    expect(transfer.trackUpload.mock.calls[0]![0]).toMatchObject({ id: 'kept', parentId: 'folder-9', clientRequestId: 'crid-kept', source: { path: '/home/me/kept.bin' } })
    expect(transfer.upload.mock.calls[0]![1]).toBe('folder-9')
    expect(queue.tasks).toHaveLength(0)
    expect(uploadOwner('gone')).toBeNull()
  })

  it.each([
    ['goes through', () => undefined, []],
    ['cannot be sent', () => Promise.reject(new ApiError(0, 'down', 'NETWORK')), ['old-s']],
  ])('a file edited since its session was opened has that session aborted (an abort that %s is owed) and runs as changed', async (_what, abortAnswer, owed) => {
    pending = [
      { ...record('edited', 'u1'), sessionId: 'old-s', sourceIdentity: 'id-then' },
      { ...record('same', 'u1'), sessionId: 'same-s', sourceIdentity: 'id-now' },
    ]
    onDisk.add('/home/me/edited.bin')
    onDisk.add('/home/me/same.bin')
    bridge.on('file_info', ({ path }: { path: string }) => ({ ...info(path.slice('/home/me/'.length), 12), identity: 'id-now' }))
    const { session, transfer, api } = sessionWith({ id: 'u1' })
    api.uploads.abort.mockImplementation(abortAnswer as never)
    await restorePendingUploads(session, transfer)
    await settle()

    expect(bridge.argsOf('file_info')).toEqual([
      { path: '/home/me/edited.bin', noFollow: true },
      { path: '/home/me/same.bin', noFollow: true },
    ])
    expect(api.uploads.abort.mock.calls).toEqual([['old-s']])
    expect(owedAborts('u1')).toEqual(owed)
    const sources = transfer.upload.mock.calls.map((call) => call[0])
    expect(sources[0]).toMatchObject({ path: '/home/me/edited.bin', changedSinceRecord: true })
    expect(sources[1]).not.toHaveProperty('changedSinceRecord')
    expect(sources[1]).not.toHaveProperty('identity')
  })

  it('shows a restored file as a task under its stored id while it runs', async () => {
    pending = [record('t-1', 'u1')]
    onDisk.add('/home/me/t-1.bin')
    const { session, queue, transfer } = sessionWith({ id: 'u1' })
    transfer.upload.mockImplementationOnce(() => new Promise(() => {}))
    await restorePendingUploads(session, transfer)
    await settle()
    expect(queue.tasks.map((task) => [task.id, task.name])).toEqual([['t-1', 't-1.bin']])
  })

  it('does nothing while nobody is signed in, then restores at the sign-in', async () => {
    pending = [record('t-1', 'u1')]
    onDisk.add('/home/me/t-1.bin')
    const { session, transfer, user } = sessionWith(null)
    await restorePendingUploads(session, transfer)
    await settle()
    expect(bridge.commands()).toEqual([])
    user.value = { id: 'u1' }
    await settle()
    expect(bridge.commands()).toEqual(['list_pending_upload_tasks', 'file_info'])
    expect(transfer.settleUpload).toHaveBeenCalledWith('t-1', 'done')
  })

  it("leaves another account's records pending and takes them up when their owner signs in; a record nobody owns is settled failed", async () => {
    pending = [record('mine', 'u2'), record('theirs', 'u1'), record('nobody', null)]
    for (const name of ['mine', 'theirs', 'nobody']) onDisk.add(`/home/me/${name}.bin`)
    const { session, transfer, user } = sessionWith({ id: 'u2' })
    await restorePendingUploads(session, transfer)
    await settle()
    expect(transfer.trackUpload.mock.calls.map((call) => call[0].id)).toEqual(['mine'])
    expect(transfer.settleUpload.mock.calls).toEqual(
      expect.arrayContaining([
        ['mine', 'done'],
        ['nobody', 'failed'],
      ]),
    )
    expect(transfer.settleUpload).toHaveBeenCalledTimes(2)

    pending = pending.filter((entry) => entry.taskId !== 'mine' && entry.taskId !== 'nobody')
    user.value = null
    await settle()
    user.value = { id: 'u1' }
    await settle()
    expect(transfer.trackUpload.mock.calls.map((call) => call[0].id)).toEqual(['mine', 'theirs'])
    // Back to the first account: every sign-in looks again, and what was done stays done.
    user.value = { id: 'u2' }
    await settle()
    expect(bridge.commands('list_pending_upload_tasks')).toHaveLength(3)
    expect(transfer.trackUpload).toHaveBeenCalledTimes(2)
  })

  describe.each([
    { change: 'its owner signs out', after: [null] },
    { change: 'its owner signs out and another account signs in', after: [null, { id: 'u2' }] },
  ])('a record whose file information is in flight when $change', ({ after }) => {
    beforeEach(() => void vi.useFakeTimers())
    afterEach(() => void vi.useRealTimers())

    it("is left pending and untouched, the owner's, and is taken up at the owner's next sign-in", async () => {
      pending = [record('a', 'u1'), record('b', 'u1')]
      onDisk.add('/home/me/a.bin')
      onDisk.add('/home/me/b.bin')
      const { session, queue, transfer, user, service } = sessionWith({ id: 'u1' })
      // A slow disk: the first file's information is held until the account has changed.
      let answer!: () => void
      const held = new Promise<void>((resolve) => (answer = resolve))
      bridge.on('file_info', async ({ path }: { path: string }) => {
        if (path === '/home/me/a.bin') await held
        return info(path.slice('/home/me/'.length))
      })
      const restoring = restorePendingUploads(session, transfer)
      await vi.runAllTimersAsync()
      // Asked together; neither is handed over before both answered.
      expect(bridge.commands('file_info')).toHaveLength(2)

      for (const next of after) {
        user.value = next
        await vi.runAllTimersAsync()
      }
      // A cancel-all of whoever is signed in now is not the owner's.
      queue.cancelAll()
      answer()
      await restoring
      await vi.runAllTimersAsync()

      expect(service.init).not.toHaveBeenCalled()
      expect(transfer.trackUpload).not.toHaveBeenCalled()
      expect(transfer.settleUpload).not.toHaveBeenCalled()
      expect([uploadOwner('a'), uploadOwner('b')]).toEqual(['u1', 'u1'])
      expect(bridge.commands('file_info')).toHaveLength(2)

      user.value = null
      await vi.runAllTimersAsync()
      user.value = { id: 'u1' }
      await vi.runAllTimersAsync()
      expect(transfer.trackUpload.mock.calls.map((call) => call[0].id)).toEqual(['a', 'b'])
      expect(service.init.mock.calls.map((call) => call[0].clientRequestId)).toEqual(['crid-a', 'crid-b'])
      expect(transfer.settleUpload.mock.calls).toEqual([
        ['a', 'done'],
        ['b', 'done'],
      ])
    })
  })

  it('skips a record whose task is already in the queue', async () => {
    pending = [record('t-1', 'u1')]
    onDisk.add('/home/me/t-1.bin')
    const { session, transfer, user } = sessionWith({ id: 'u1' })
    transfer.upload.mockImplementation(() => new Promise(() => {}))
    await restorePendingUploads(session, transfer)
    await settle()
    // A second page-level pass (another sign-in of a fresh account id) must not start it twice.
    recordUploadOwner('t-1', 'u3')
    user.value = { id: 'u3' }
    await settle()
    expect(transfer.upload).toHaveBeenCalledTimes(1)
  })

  it("sends the signed-in account's owed session aborts again, and keeps another account's for it", async () => {
    oweAbort('s-mine', 'u1')
    oweAbort('s-theirs', 'u2')
    oweAbort('s-unreachable', 'u1')
    const { session, transfer, api } = sessionWith({ id: 'u1' })
    api.uploads.abort.mockImplementation(async (sessionId: string) => {
      if (sessionId === 's-unreachable') throw new ApiError(0, 'down', 'NETWORK')
    })
    await restorePendingUploads(session, transfer)
    await settle()
    expect(api.uploads.abort.mock.calls.map((call) => call[0])).toEqual(['s-mine', 's-unreachable'])
    expect(owedAborts('u1')).toEqual(['s-unreachable'])
    expect(owedAborts('u2')).toEqual(['s-theirs'])
  })

  it("ends at a cancel-all: what it has not handed over yet is settled cancelled at once; another account's records stay", async () => {
    pending = [record('r1', 'u1'), record('r2', 'u1'), record('theirs', 'u2'), record('r3', 'u1')]
    for (const name of ['r1', 'r2', 'theirs', 'r3']) onDisk.add(`/home/me/${name}.bin`)
    const { session, queue, transfer, user } = sessionWith({ id: 'u1' })
    // One file's information is slow to come.
    let answer!: () => void
    const held = new Promise<void>((resolve) => (answer = resolve))
    bridge.on('file_info', async ({ path }: { path: string }) => {
      if (path === '/home/me/r2.bin') await held
      return info(path.slice('/home/me/'.length))
    })
    const restoring = restorePendingUploads(session, transfer)
    await settle()
    expect(bridge.commands('file_info')).toHaveLength(3)

    queue.cancelAll()
    expect(transfer.settleUpload.mock.calls).toEqual([
      ['r1', 'cancelled'],
      ['r2', 'cancelled'],
      ['r3', 'cancelled'],
    ])
    expect([uploadOwner('r1'), uploadOwner('r2'), uploadOwner('r3'), uploadOwner('theirs')]).toEqual([null, null, null, 'u2'])
    answer()
    await restoring
    await settle()
    expect(queue.tasks).toEqual([])
    expect(transfer.trackUpload).not.toHaveBeenCalled()
    expect(transfer.settleUpload).toHaveBeenCalledTimes(3)

    // The owner of the other record still gets it.
    user.value = { id: 'u2' }
    await settle()
    expect(transfer.trackUpload.mock.calls.map((call) => call[0].id)).toEqual(['theirs'])
  })

  it('lists 10,000 restored files a batch at a time, writing the owner notes a few times their size at most', async () => {
    pending = Array.from({ length: 10_000 }, (_, n) => record(`task-${n}`, 'u1'))
    for (const entry of pending) onDisk.add(entry.localPath)
    await settle(1)
    const notesSize = Object.keys(localStorage).reduce((sum, key) => sum + key.length + localStorage.getItem(key)!.length, 0)
    const { session, queue, transfer } = sessionWith({ id: 'u1' })
    transfer.upload.mockImplementation(() => new Promise(() => {}))
    const written = vi.spyOn(localStorage, 'setItem')
    // What the transfer panel sees: each change of the list is laid out once per turn of the page.
    const listings: number[] = []
    const stopWatching = watch(
      () => queue.tasks.length,
      (length) => listings.push(length),
    )
    await restorePendingUploads(session, transfer)
    await nextTick()
    stopWatching()
    expect(queue.tasks).toHaveLength(10_000)
    expect(listings.at(-1)).toBe(10_000)
    expect(listings.length).toBeLessThanOrEqual(Math.ceil(10_000 / RESTORE_BATCH_SIZE))
    const bytes = written.mock.calls.reduce((sum, [key, value]) => sum + key.length + String(value).length, 0)
    expect(bytes).toBeLessThanOrEqual(3 * notesSize)
    written.mockRestore()
  })

  it('gives up silently when the records cannot be listed, with a report', async () => {
    bridge.on('list_pending_upload_tasks', () => {
      throw '本地数据库错误'
    })
    const { session, transfer } = sessionWith({ id: 'u1' })
    await restorePendingUploads(session, transfer)
    expect(reportError).toHaveBeenCalledWith(new Error('本地数据库错误'), { source: 'feature:upload-restore' })
    expect(transfer.upload).not.toHaveBeenCalled()
  })
})

describe('aborts owed when the account signs out', () => {
  beforeEach(() => void vi.useFakeTimers())
  afterEach(() => void vi.useRealTimers())

  /** A service that takes requests only with a token, as the client answers once its renewal failed. */
  function serviceOf(store: ReturnType<typeof memoryStore>) {
    const sent: Array<{ method: string; path: string; token: string | undefined }> = []
    const http: HttpClient = {
      baseUrl: 'https://svc.test/v1',
      tokens: store,
      refresh: async () => 'invalid',
      async request<T>(path: string, options: RequestOptions = {}): Promise<T> {
        // As the client: nothing of an account session that has ended is sent.
        if (options.account?.ended) throw new AccountLeftError()
        const token = store.read()?.accessToken
        sent.push({ method: options.method ?? 'GET', path, token })
        if (!token) throw new ApiError(401, 'unauthorized', 'UNAUTHORIZED')
        if (path === '/auth/me') return { id: 'u1' } as T
        if (path === '/files/usage') return { quotaBytes: '10', usedBytes: '0', reservedBytes: '0', freeBytes: '10' } as T
        if (options.method === 'DELETE') return undefined as T
        throw new Error(`unexpected request ${path}`)
      },
    }
    const aborts = () => sent.filter((request) => request.method === 'DELETE').map((request) => [request.path, request.token ?? null])
    return { http, aborts }
  }

  it("are not sent once the account signed out and are sent at the owner's next sign-in", async () => {
    const store = memoryStore({ accessToken: 'A1', refreshToken: 'R1' })
    const { http, aborts } = serviceOf(store)
    const channels: RealtimeCallbacks[] = []
    const session = createSession(http, {
      externalAuth: { start: async () => ({ accessToken: 'A2', refreshToken: 'R2', user: { id: 'u1' } }), cancel: () => {} },
      connect: (_http, callbacks) => {
        channels.push(callbacks)
        return { close: () => {} }
      },
      createUploads: createSessionUploadQueue(),
    })
    await session.restore()
    session.onFilesChanged(() => {})
    channels[0]!.onConnectionChange(true)
    // Two files fail at their commit and keep their upload sessions at the service.
    const service = sessionService()
    service.complete.mockRejectedValue(new ApiError(400, 'parts missing', 'UPLOAD_PARTS_INCOMPLETE'))
    const { transfer } = fakeTransfer(service)
    await restorePendingUploads(session, transfer)
    const summary = await session.uploads.submit(transfer, { files: [item('one.bin'), item('two.bin')], directories: [] }, null)
    expect(summary.failures).toHaveLength(2)

    // "Sign out" dismisses the failed rows of the account.
    await session.logout()
    expect(session.user.value).toBeNull()
    expect(session.uploads.tasks).toEqual([])
    // Never sent once the account's session has ended: still owed, to their account.
    expect(aborts()).toEqual([])
    expect(owedAborts('u1')).toEqual(['s-one.bin', 's-two.bin'])

    await session.loginWithQuillmere()
    await vi.advanceTimersByTimeAsync(SHUTDOWN_WAIT_MS)
    expect(aborts()).toEqual([
      ['/uploads/s-one.bin', 'A2'],
      ['/uploads/s-two.bin', 'A2'],
    ])
    expect(owedAborts('u1')).toEqual([])
  })
})

describe('an end of the program soon after a cancel-all', () => {
  beforeEach(() => void vi.useFakeTimers())
  afterEach(() => void vi.useRealTimers())

  /** The page's modules as a fresh start loads them: nothing kept in memory from the run before. */
  async function startPage() {
    vi.resetModules()
    const [{ createUploadQueue }, { restorePendingUploads }, { createDesktopTransfer }] = await Promise.all([
      import('../src/uploads/queue'),
      import('../src/uploads/restore'),
      import('../src/transfer/desktop'),
    ])
    const service = sessionService()
    const transfer = createDesktopTransfer({ uploads: service, files: { downloadUrl: vi.fn() } })
    const api = { files: { createFolder: vi.fn() }, uploads: { abort: vi.fn(async () => undefined) } }
    const queue = createUploadQueue(api, { currentUserId: () => 'u1' })
    const user = shallowRef<UserRecord | null>({ id: 'u1' })
    const account = { accountId: 'u1', ended: false, api }
    const accountSession = computed(() => (user.value ? account : null))
    const session = { user, accountId: computed(() => user.value?.id ?? null), accountSession, uploads: queue, api } as unknown as Session<UploadQueue>
    return { queue, transfer, service, restore: () => restorePendingUploads(session, transfer) }
  }

  /**
   * The program's table of upload records, answering every call 100 ms after it came. A record
   * is in the table once its registration was sent, and a settle has taken effect only once it
   * was answered: what the end of the program can leave behind at worst.
   */
  function programRecords() {
    const rows = new Map<string, PendingUpload>()
    const answerLater = (effect: () => void = () => {}) => new Promise((resolve) => setTimeout(() => resolve(effect() ?? null), 100))
    bridge
      .on('register_upload_task', ({ taskId, localPath, parentId, clientRequestId }: PendingUpload) => {
        if (!rows.has(taskId)) rows.set(taskId, { taskId, localPath, parentId, clientRequestId })
        return answerLater()
      })
      .on('settle_upload_task', ({ taskId }: { taskId: string }) => answerLater(() => void rows.delete(taskId)))
      // The disk is slow: a running file's hash goes on past the end of the program.
      .on('hash_file', () => new Promise(() => {}))
      .on('cancel_upload', () => answerLater())
      .on('finish_upload', () => null)
    return rows
  }

  it('uploads nothing of it again at the next start', async () => {
    const rows = programRecords()
    const first = await startPage()
    const files = Array.from({ length: 40 }, (_, n) => item(`folder/file-${n}.bin`))
    void first.queue.submit(first.transfer, { files, directories: [] }, 'folder-1')
    await vi.advanceTimersByTimeAsync(60)
    first.queue.cancelAll()
    await vi.advanceTimersByTimeAsync(300)

    // The program ends: what reached its table and the page's storage is what the next start finds.
    const left = [...rows.values()]
    expect(left.length).toBeGreaterThan(3)
    vi.clearAllTimers()
    bridge.remove()
    bridge = installScriptedBridge()
      .on('list_pending_upload_tasks', () => left)
      .on('file_info', ({ path }: { path: string }) => ({ ...info(path.slice('/home/me/'.length)), path }))
      .on('settle_upload_task', () => null)
      .on('register_upload_task', () => null)
      .on('hash_file', () => DIGEST)
      .on('finish_upload', () => null)

    const next = await startPage()
    await next.restore()
    await vi.runAllTimersAsync()
    expect(next.queue.tasks).toEqual([])
    expect(bridge.commands('register_upload_task', 'hash_file')).toEqual([])
    expect(next.service.init).not.toHaveBeenCalled()
    // And none of them is offered again at a later start.
    expect(
      bridge
        .argsOf('settle_upload_task')
        .map((args) => (args as { taskId: string }).taskId)
        .sort(),
    ).toEqual(left.map((row) => row.taskId).sort())
  })
})

describe('records whose path the program refuses to follow', () => {
  const refusals = [
    ['a link on its path', 'UPLOAD_SOURCE_LINK:所选文件或其所在文件夹已被替换为链接，未读取：/home/me/r.bin', 'UPLOAD_SOURCE_LINK'],
    ['no regular file at its path', 'UPLOAD_SOURCE_NOT_FILE:不是文件：/home/me/r.bin', 'UPLOAD_SOURCE_NOT_FILE'],
  ]

  it.each(refusals)('with %s: shown as a failed row with the reason, its record and note kept, its file never read', async (_what, nativeText, code) => {
    pending = [record('r', 'u1'), record('gone', 'u1')]
    bridge.on('file_info', ({ path }: { path: string }) => {
      if (path === '/home/me/r.bin') throw nativeText
      throw '文件读写失败'
    })
    const { session, queue, transfer } = sessionWith({ id: 'u1' })
    await restorePendingUploads(session, transfer)
    await settle()

    expect(queue.tasks.map((task) => [task.id, task.name, task.phase, task.canRetry])).toEqual([['r', 'r.bin', 'failed', false]])
    expect(queue.tasks[0]!.error).toMatchObject({ code })
    expect(transfer.upload).not.toHaveBeenCalled()
    expect(transfer.trackUpload).not.toHaveBeenCalled()
    expect(transfer.settleUpload.mock.calls).toEqual([
      ['gone', 'cancelled'],
      ['r', 'failed'],
    ])
    expect(uploadOwner('r')).toBe('u1')
    expect(reportError).not.toHaveBeenCalled()
  })
})
