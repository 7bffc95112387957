import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { computed, shallowRef, watch } from 'vue'
import { AccountLeftError, ApiError, type HttpClient, type RequestOptions, type UserRecord } from '../src/api'
import { createSession, type AccountSession, type RealtimeCallbacks, type Session } from '../src/session'
import { reportError } from '../src/telemetry/reporter'
import { createSessionUploadQueue, createUploadQueue, SHUTDOWN_WAIT_MS, type UploadQueue } from '../src/uploads'
import { oweAbort, owedAborts, recordUploadOwner, uploadOwner } from '../src/uploads/owners'
import { restorePendingUploads, type PendingUpload } from '../src/uploads/restore'
import { installScriptedBridge } from './support/scriptedBridge'
import { memoryStore } from './support/recordingServer'
import { fakeTransfer, info, instantService, item, sessionService, settle } from './support/uploadFakes'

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
      const { session, transfer, user, service } = sessionWith({ id: 'u1' })
      // A slow disk: the first file's information is held until the account has changed.
      let answer!: () => void
      const held = new Promise<void>((resolve) => (answer = resolve))
      bridge.on('file_info', async ({ path }: { path: string }) => {
        if (path === '/home/me/a.bin') await held
        return info(path.slice('/home/me/'.length))
      })
      const restoring = restorePendingUploads(session, transfer)
      await vi.runAllTimersAsync()
      expect(bridge.commands('file_info')).toHaveLength(1)

      for (const next of after) {
        user.value = next
        await vi.runAllTimersAsync()
      }
      answer()
      await restoring
      await vi.runAllTimersAsync()

      expect(service.init).not.toHaveBeenCalled()
      expect(transfer.trackUpload).not.toHaveBeenCalled()
      expect(transfer.settleUpload).not.toHaveBeenCalled()
      expect([uploadOwner('a'), uploadOwner('b')]).toEqual(['u1', 'u1'])
      expect(bridge.commands('file_info')).toHaveLength(1)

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

describe('aborts owed when the session is lost', () => {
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

  it("are not sent once the session is lost and are sent at the owner's next sign-in", async () => {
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

    channels[0]!.onSessionInvalid()
    await vi.advanceTimersByTimeAsync(SHUTDOWN_WAIT_MS)
    expect(session.user.value).toBeNull()
    expect(session.uploads.tasks).toEqual([])
    // Never sent without the account's token: still owed, to their account.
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
