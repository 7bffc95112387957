import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError, errorText } from '../src/api'
import { installI18n } from '../src/i18n'
import { reportError } from '../src/telemetry/reporter'
import { UploadCancelledError, UploadStallError, type RetryReport } from '../src/upload'
import { createUploadFolders, createUploadQueue, SHUTDOWN_WAIT_MS, type UploadQueue } from '../src/uploads'
import { reportUploadFailure, reportUploadRetry } from '../src/uploads/queue'
import { OWED_ABORTS_KEY, owedAborts, recordUploadOwner, uploadOwner } from '../src/uploads/owners'
import { deferred } from './support/scriptedBridge'
import { DIGEST, fakeTransfer, instantService, item, sessionService, settle, storedNode } from './support/uploadFakes'

vi.mock('../src/telemetry/reporter', async (original) => ({ ...(await original<object>()), reportError: vi.fn() }))

function folderApi() {
  let next = 0
  const createFolder = vi.fn(async (name: string, parentId?: string | null) => ({ id: `f${++next}:${name}<${parentId ?? 'root'}` }))
  const abort = vi.fn(async (_sessionId: string): Promise<unknown> => undefined)
  return { files: { createFolder }, uploads: { abort } }
}

const phases = (queue: UploadQueue) => queue.tasks.map((task) => `${task.name}:${task.phase}`)
const taskNamed = (queue: UploadQueue, name: string) => queue.tasks.find((task) => task.name === name)!

beforeEach(() => {
  installI18n('zh-CN')
  localStorage.clear()
  vi.mocked(reportError).mockClear()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('createUploadFolders', () => {
  it('creates a folder with two subfolders shallowest first, keeping the scan order within a depth', async () => {
    const api = folderApi()
    const ids = await createUploadFolders(api.files.createFolder, [['top', 'b'], [], ['top'], ['top', 'a'], ['top']], 'P')
    expect(api.files.createFolder.mock.calls).toEqual([
      ['top', 'P'],
      ['b', 'f1:top<P'],
      ['a', 'f1:top<P'],
    ])
    expect(ids.get('')).toBe('P')
    expect(ids.get('top/a')).toBe('f3:a<f1:top<P')
  })

  it('fails when a folder comes without its parent', async () => {
    const api = folderApi()
    await expect(createUploadFolders(api.files.createFolder, [['x', 'y', 'z'], ['x']], null)).rejects.toThrow('上传目录缺少父级：x/y')
  })
})

describe('submit', () => {
  it('uploads a folder tree into the folders it created, then removes the finished tasks', async () => {
    const api = folderApi()
    const { transfer } = fakeTransfer(instantService())
    const queue = createUploadQueue(api)
    const summary = await queue.submit(transfer, { files: [item('shoot/raw/a.mov'), item('shoot/cut.mp4'), item('loose.txt')], directories: [['shoot', 'raw'], ['shoot']] }, 'P')
    expect(summary).toEqual({ succeeded: 3, cancelled: 0, failures: [] })
    expect(transfer.upload.mock.calls.map((call) => [call[0].name, call[1]])).toEqual([
      ['a.mov', 'f2:raw<f1:shoot<P'],
      ['cut.mp4', 'f1:shoot<P'],
      ['loose.txt', 'P'],
    ])
    expect(transfer.settleUpload.mock.calls.map((call) => call[1])).toEqual(['done', 'done', 'done'])
    expect(queue.tasks).toHaveLength(0)
  })

  it('resolves a summary of zeros for folders without files', async () => {
    const api = folderApi()
    const { transfer } = fakeTransfer(instantService())
    const summary = await createUploadQueue(api).submit(transfer, { files: [], directories: [['a'], ['a', 'b'], ['a', 'c']] }, null)
    expect(summary).toEqual({ succeeded: 0, cancelled: 0, failures: [] })
    expect(api.files.createFolder).toHaveBeenCalledTimes(3)
  })

  it('runs three files at a time, first come first served, each recorded before it waits', async () => {
    const gates = new Map<string, ReturnType<typeof deferred<string>>>()
    const { transfer } = fakeTransfer(instantService(), {
      sha256: vi.fn((source) => {
        const gate = deferred<string>()
        gates.set(source.name, gate)
        return gate.promise
      }),
    })
    const queue = createUploadQueue(folderApi())
    const done = queue.submit(transfer, { files: ['1', '2', '3', '4', '5'].map((n) => item(`${n}.bin`)), directories: [] }, null)
    await settle()
    expect(phases(queue)).toEqual(['1.bin:hashing', '2.bin:hashing', '3.bin:hashing', '4.bin:queued', '5.bin:queued'])
    expect(queue.activeCount).toBe(5)
    expect(transfer.trackUpload).toHaveBeenCalledTimes(5)

    gates.get('2.bin')!.resolve(DIGEST)
    await settle()
    expect(phases(queue)).toEqual(['1.bin:hashing', '2.bin:completed', '3.bin:hashing', '4.bin:hashing', '5.bin:queued'])

    for (const name of ['1.bin', '3.bin', '4.bin']) gates.get(name)!.resolve(DIGEST)
    await settle()
    gates.get('5.bin')!.resolve(DIGEST)
    expect(await done).toEqual({ succeeded: 5, cancelled: 0, failures: [] })
  })

  it('ends a file cancelled while it waits for its turn at once and settles its record "cancelled"', async () => {
    const hold = deferred<string>()
    const { transfer } = fakeTransfer(instantService(), { sha256: vi.fn(() => hold.promise) })
    const queue = createUploadQueue(folderApi())
    const done = queue.submit(transfer, { files: ['1', '2', '3', '4'].map((n) => item(`${n}.bin`)), directories: [] }, null)
    await settle()
    const waiting = taskNamed(queue, '4.bin')
    queue.cancel(waiting.id)
    await settle()
    expect(transfer.settleUpload).toHaveBeenCalledWith(waiting.id, 'cancelled')
    expect(transfer.upload).toHaveBeenCalledTimes(3)
    expect(queue.tasks.find((task) => task.id === waiting.id)?.phase).toBe('cancelled')
    hold.resolve(DIGEST)
    expect(await done).toEqual({ succeeded: 3, cancelled: 1, failures: [] })
  })

  it('stops before the next folder once every file was cancelled, and counts all files as cancelled', async () => {
    const first = deferred<{ id: string }>()
    const createFolder = vi.fn().mockReturnValueOnce(first.promise)
    const { transfer } = fakeTransfer(instantService())
    const queue = createUploadQueue({ ...folderApi(), files: { createFolder } })
    const done = queue.submit(transfer, { files: [item('a/x.txt'), item('a/b/y.txt')], directories: [['a'], ['a', 'b']] }, null)
    await settle()
    for (const task of queue.tasks) queue.cancel(task.id)
    first.resolve({ id: 'A' })
    expect(await done).toEqual({ succeeded: 0, cancelled: 2, failures: [] })
    expect(createFolder).toHaveBeenCalledTimes(1)
    expect(transfer.trackUpload).not.toHaveBeenCalled()
    expect(queue.tasks).toHaveLength(0)
  })

  it('rejects when a folder cannot be made; no file of the submission is recorded or sent', async () => {
    const refused = new ApiError(409, 'no', 'PARENT_NOT_FOUND')
    const { transfer } = fakeTransfer(instantService())
    const queue = createUploadQueue({ ...folderApi(), files: { createFolder: vi.fn().mockRejectedValue(refused) } })
    await expect(queue.submit(transfer, { files: [item('a/x.txt')], directories: [['a']] }, null)).rejects.toBe(refused)
    expect(queue.tasks).toHaveLength(0)
    expect(transfer.trackUpload).not.toHaveBeenCalled()
    expect(transfer.upload).not.toHaveBeenCalled()
  })

  it('records each run with its id, target folder, request id and source, and its owner until it is settled', async () => {
    const { transfer } = fakeTransfer(instantService())
    const queue = createUploadQueue(folderApi(), { currentUserId: () => 'user-1' })
    let ownerWhileRunning: string | null = null
    transfer.upload.mockImplementationOnce(async (_source, _parent, _progress, control) => {
      ownerWhileRunning = uploadOwner(control.id)
      control.finish('completed')
      return storedNode('a.txt')
    })
    await queue.submit(transfer, { files: [item('a.txt')], directories: [] }, 'P')
    const [record] = transfer.trackUpload.mock.calls[0]!
    expect(record).toMatchObject({ parentId: 'P', source: item('a.txt').source })
    expect(record.id).toMatch(/^upload-/)
    expect(record.clientRequestId).toMatch(/^[0-9a-f-]{36}$/)
    expect(ownerWhileRunning).toBe('user-1')
    expect(uploadOwner(record.id)).toBeNull()
  })

  it('starts preview generation for a stored file without waiting, from the file as the upload took it, ignoring a throwing generator', async () => {
    const { transfer } = fakeTransfer(instantService())
    // The adapter tells the file that was hashed and sent once it is stored.
    const storedFrom = { path: '/home/me/p.png', size: 10, identity: '1:2:10:3:4' }
    const upload = transfer.upload.getMockImplementation()!
    transfer.upload.mockImplementation(async (...args) => {
      const node = await upload(...args)
      args[5]?.onStoredFrom?.(storedFrom)
      return node
    })
    const generatePreview = vi.fn(() => {
      throw new Error('no decoder')
    })
    const queue = createUploadQueue(folderApi(), { generatePreview })
    const summary = await queue.submit(transfer, { files: [item('p.png')], directories: [] }, null)
    expect(summary.succeeded).toBe(1)
    expect(generatePreview).toHaveBeenCalledWith(expect.objectContaining({ id: 'node-p.png' }), storedFrom, transfer, null)
  })
})

describe('failures, retry and dismiss', () => {
  it('keeps a failed file with its error, reports nothing for a coded service refusal, and retries it under a new request id', async () => {
    const service = instantService()
    const conflict = new ApiError(409, '上传请求标识已用于其他内容，请重新上传', 'UPLOAD_INIT_ID_CONFLICT')
    service.init.mockRejectedValueOnce(conflict)
    const { transfer } = fakeTransfer(service)
    const queue = createUploadQueue(folderApi(), { currentUserId: () => 'u' })
    const summary = await queue.submit(transfer, { files: [item('a.txt')], directories: [] }, null)
    expect(summary).toEqual({ succeeded: 0, cancelled: 0, failures: [{ path: 'a.txt', error: conflict }] })
    const [task] = queue.tasks
    expect(task).toMatchObject({ phase: 'failed', canRetry: true, error: conflict, canCancel: false })
    expect(transfer.settleUpload).toHaveBeenLastCalledWith(task!.id, 'failed')
    expect(uploadOwner(task!.id)).toBe('u')
    expect(reportError).not.toHaveBeenCalled()
    expect(queue.activeCount).toBe(0)

    const firstRequestId = service.init.mock.calls[0]![0].clientRequestId
    const again = await queue.retry(task!.id)
    expect(again).toEqual({ succeeded: 1, cancelled: 0, failures: [] })
    expect(service.init.mock.calls[1]![0].clientRequestId).not.toBe(firstRequestId)
    expect(transfer.trackUpload.mock.calls[1]![0]).toMatchObject({ id: task!.id, clientRequestId: service.init.mock.calls[1]![0].clientRequestId })
    expect(queue.tasks).toHaveLength(0)
  })

  it('resumes a retried file from its kept session, keeping its percent', async () => {
    const service = sessionService()
    service.complete.mockRejectedValueOnce(new ApiError(400, 'parts incomplete', 'UPLOAD_PARTS_INCOMPLETE'))
    const { transfer } = fakeTransfer(service)
    const queue = createUploadQueue(folderApi())
    await queue.submit(transfer, { files: [item('big.bin', 10)], directories: [] }, null)
    const [task] = queue.tasks
    expect(task!.percent).toBe(100)
    const again = await queue.retry(task!.id)
    expect(again.succeeded).toBe(1)
    // The kept session went straight to the commit: no second init, list or part.
    expect(service.init).toHaveBeenCalledTimes(1)
    expect(service.listParts).toHaveBeenCalledTimes(1)
    expect(transfer.upload.mock.calls[1]![4]).toMatchObject({ sessionId: 's-big.bin', readyToComplete: true })
  })

  it('a file cancelled whose session cannot be deleted fails with UPLOAD_CLEANUP_PENDING: no retry, only dismissal', async () => {
    const service = sessionService()
    service.abort.mockRejectedValue(new ApiError(503, 'busy'))
    const running = deferred<string>()
    const { transfer } = fakeTransfer(service, {
      putPart: vi.fn((_s, _u, _a, _b, signal: AbortSignal) => {
        signal.addEventListener('abort', () => running.reject(signal.reason))
        return running.promise
      }),
    })
    const api = folderApi()
    const queue = createUploadQueue(api)
    const done = queue.submit(transfer, { files: [item('a.bin', 4)], directories: [] }, null)
    await settle()
    const [task] = queue.tasks
    expect(task!.phase).toBe('uploading')
    queue.cancel(task!.id)
    const summary = await done
    expect(summary.failures.map((failure) => (failure.error as ApiError).code)).toEqual(['UPLOAD_CLEANUP_PENDING'])
    expect(queue.tasks[0]).toMatchObject({ phase: 'failed', canRetry: false })
    expect(await queue.retry(task!.id)).toEqual({ succeeded: 0, cancelled: 0, failures: [] })

    await queue.dismiss(task!.id)
    // Dismissing tries the abort once more.
    expect(api.uploads.abort).toHaveBeenCalledWith('s-a.bin')
    expect(transfer.settleUpload).toHaveBeenLastCalledWith(task!.id, 'dismissed')
    expect(queue.tasks).toHaveLength(0)
  })

  it.each([
    ['UPLOAD_INIT_SESSION_ENDED', new ApiError(409, '原上传会话已结束，请重新上传', 'UPLOAD_INIT_SESSION_ENDED')],
    ['UPLOAD_NOT_FOUND', new ApiError(404, '上传会话不存在', 'UPLOAD_NOT_FOUND')],
    ['UPLOAD_HASH_MISMATCH', new ApiError(422, 'mismatch', 'UPLOAD_HASH_MISMATCH')],
  ])('after %s (the service ended the session) a retry opens a fresh upload under a new request id', async (_code, ended) => {
    const service = sessionService()
    service.complete.mockRejectedValueOnce(ended)
    const { transfer } = fakeTransfer(service)
    const queue = createUploadQueue(folderApi())
    await queue.submit(transfer, { files: [item('big.bin', 10)], directories: [] }, null)
    const [task] = queue.tasks
    expect(task).toMatchObject({ phase: 'failed', canRetry: true })
    const again = await queue.retry(task!.id)
    expect(again.succeeded).toBe(1)
    expect(service.init).toHaveBeenCalledTimes(2)
    expect(service.init.mock.calls[1]![0].clientRequestId).not.toBe(service.init.mock.calls[0]![0].clientRequestId)
    expect(transfer.upload.mock.calls[1]![4]).toBeNull()
  })

  it('when the local file changed during its parts, its session is aborted and a retry takes the file afresh', async () => {
    const service = sessionService()
    service.complete.mockRejectedValueOnce(new ApiError(0, 'Local file changed since the previous upload', 'UPLOAD_SOURCE_CHANGED'))
    const { transfer } = fakeTransfer(service)
    const api = folderApi()
    const queue = createUploadQueue(api, { currentUserId: () => 'u1' })
    await queue.submit(transfer, { files: [item('big.bin', 10)], directories: [] }, null)
    const [task] = queue.tasks
    expect(task).toMatchObject({ phase: 'failed', canRetry: true })
    expect(errorText(task!.error)).toBe('本地文件在上传失败后已变化，请重新选择该文件上传')
    expect(api.uploads.abort).toHaveBeenCalledWith('s-big.bin')
    expect(owedAborts('u1')).toEqual([])

    const again = await queue.retry(task!.id)
    expect(again.succeeded).toBe(1)
    expect(service.init).toHaveBeenCalledTimes(2)
    expect(service.init.mock.calls[1]![0].clientRequestId).not.toBe(service.init.mock.calls[0]![0].clientRequestId)
    expect(transfer.upload.mock.calls[1]![4]).toBeNull()
  })

  it.each([
    ['the path holds no regular file now', new ApiError(0, '不是文件：/home/u/big.bin', 'UPLOAD_SOURCE_NOT_FILE'), '所选路径下已不是普通文件，请重新选择该文件上传'],
    [
      'a link was swapped in',
      new ApiError(0, '所选文件或其所在文件夹已被替换为链接，未读取：/home/u/big.bin', 'UPLOAD_SOURCE_LINK'),
      '所选文件或其所在文件夹已被替换为链接（或本就是链接），未读取。请在文件实际所在的位置重新选择',
    ],
    ['the target folder is gone', new ApiError(404, '目标文件夹已被删除或移动', 'PARENT_NOT_FOUND'), '目标文件夹已被删除或移动，请换一个文件夹重新上传'],
  ])('when %s no retry is offered, and the text says what to do', async (_what, failure, text) => {
    const service = sessionService()
    service.complete.mockRejectedValueOnce(failure)
    const { transfer } = fakeTransfer(service)
    const queue = createUploadQueue(folderApi())
    await queue.submit(transfer, { files: [item('big.bin', 10)], directories: [] }, null)
    const [task] = queue.tasks
    expect(task).toMatchObject({ phase: 'failed', canRetry: false })
    expect(await queue.retry(task!.id)).toEqual({ succeeded: 0, cancelled: 0, failures: [] })
    expect(await queue.retryFailures()).toEqual({ succeeded: 0, cancelled: 0, failures: [] })
    expect(errorText(task!.error)).toBe(text)
  })

  it('dismiss aborts the kept session before the task leaves; an abort that does not get through is owed to the next start', async () => {
    const service = sessionService()
    service.complete.mockRejectedValue(new ApiError(400, 'parts incomplete', 'UPLOAD_PARTS_INCOMPLETE'))
    const { transfer } = fakeTransfer(service)
    const api = folderApi()
    const aborting = deferred<unknown>()
    api.uploads.abort.mockReturnValueOnce(aborting.promise).mockRejectedValueOnce(new ApiError(0, 'down', 'NETWORK'))
    const queue = createUploadQueue(api, { currentUserId: () => 'u1' })
    await queue.submit(transfer, { files: [item('one.bin', 10), item('two.bin', 10)], directories: [] }, null)
    const [one, two] = queue.tasks

    const dismissed = queue.dismiss(one!.id)
    expect(api.uploads.abort).toHaveBeenCalledWith('s-one.bin')
    expect(queue.tasks).toHaveLength(2)
    expect(transfer.settleUpload).not.toHaveBeenCalledWith(one!.id, 'dismissed')
    aborting.resolve(undefined)
    await dismissed
    expect(queue.tasks.map((task) => task.id)).toEqual([two!.id])
    expect(transfer.settleUpload).toHaveBeenLastCalledWith(one!.id, 'dismissed')

    await queue.dismiss(two!.id)
    expect(queue.tasks).toHaveLength(0)
    expect(owedAborts('u1')).toEqual(['s-two.bin'])
  })

  it('dismisses only failed tasks', async () => {
    const hold = deferred<string>()
    const { transfer } = fakeTransfer(instantService(), { sha256: vi.fn(() => hold.promise) })
    const queue = createUploadQueue(folderApi())
    const done = queue.submit(transfer, { files: [item('a.bin')], directories: [] }, null)
    await settle()
    await queue.dismiss(queue.tasks[0]!.id)
    expect(queue.tasks).toHaveLength(1)
    expect(transfer.settleUpload).not.toHaveBeenCalled()
    hold.resolve(DIGEST)
    await done
  })

  it('retries every retryable failure at once and merges the outcomes', async () => {
    const service = instantService()
    service.init.mockRejectedValueOnce(new ApiError(400, 'a', 'X')).mockRejectedValueOnce(new ApiError(400, 'b', 'X'))
    const { transfer } = fakeTransfer(service)
    const queue = createUploadQueue(folderApi())
    await queue.submit(transfer, { files: [item('a.txt'), item('b.txt'), item('c.txt')], directories: [] }, null)
    expect(queue.tasks.map((task) => task.name)).toEqual(['a.txt', 'b.txt'])
    service.init.mockRejectedValueOnce(new ApiError(400, 'again', 'X'))
    const merged = await queue.retryFailures()
    expect(merged.succeeded).toBe(1)
    expect(merged.failures.map((failure) => failure.path)).toEqual(['a.txt'])
    expect(queue.tasks.map((task) => task.name)).toEqual(['a.txt'])
  })

  it('a failure of the adapter before the engine ran still ends the task "failed" and retryable', async () => {
    const { transfer } = fakeTransfer(instantService())
    transfer.upload.mockImplementationOnce(() => Promise.reject('IPC 字节响应形态不受支持'))
    const queue = createUploadQueue(folderApi())
    const summary = await queue.submit(transfer, { files: [item('a.txt')], directories: [] }, null)
    expect(summary.failures).toHaveLength(1)
    expect(queue.tasks[0]).toMatchObject({ phase: 'failed', canRetry: true })
    expect(reportError).toHaveBeenCalledWith(new Error('IPC 字节响应形态不受支持'), { source: 'feature:upload', status: 0, code: undefined })
  })
})

describe('cancel and shutdown', () => {
  it('cancelAll cancels every cancellable task', async () => {
    const hold = deferred<string>()
    const { transfer } = fakeTransfer(instantService(), { sha256: vi.fn(() => hold.promise) })
    const queue = createUploadQueue(folderApi())
    const done = queue.submit(transfer, { files: ['1', '2', '3', '4'].map((n) => item(`${n}.bin`)), directories: [] }, null)
    await settle()
    queue.cancelAll()
    hold.resolve(DIGEST)
    expect(await done).toEqual({ succeeded: 0, cancelled: 4, failures: [] })
    expect(queue.tasks).toHaveLength(0)
  })

  it("drops a cancelled upload's owner note at the cancel, before its run has ended; one cancelled before its run is not recorded again", async () => {
    const hold = deferred<string>()
    const { transfer } = fakeTransfer(instantService(), { sha256: vi.fn(() => hold.promise) })
    const queue = createUploadQueue(folderApi(), { currentUserId: () => 'user-1' })
    const running = queue.submit(transfer, { files: [item('running.bin'), item('waiting-1.bin'), item('waiting-2.bin'), item('waiting-3.bin')], directories: [] }, null)
    await settle()
    const [runningId] = transfer.trackUpload.mock.calls.map((call) => call[0].id)
    expect(uploadOwner(runningId!)).toBe('user-1')
    // A restored file (its note kept from the run before) is handed over and cancelled before its run begins.
    recordUploadOwner('restored-1', 'user-1')
    const restored = queue.submit(transfer, { files: [item('restored.bin', 10, { taskId: 'restored-1', clientRequestId: 'crid-r' })], directories: [] }, null)
    queue.cancel(runningId!)
    queue.cancelAll()
    expect(uploadOwner(runningId!)).toBeNull()
    expect(transfer.settleUpload).not.toHaveBeenCalledWith(runningId, expect.anything())

    hold.resolve(DIGEST)
    expect(await running).toEqual({ succeeded: 0, cancelled: 4, failures: [] })
    expect(await restored).toEqual({ succeeded: 0, cancelled: 1, failures: [] })
    expect(transfer.trackUpload.mock.calls.map((call) => call[0].id)).not.toContain('restored-1')
    expect(transfer.settleUpload).toHaveBeenCalledWith('restored-1', 'cancelled')
    expect(transfer.settleUpload).toHaveBeenCalledWith(runningId, 'cancelled')
    expect(uploadOwner('restored-1')).toBeNull()
  })

  it('shutdown returns after 10 s when an upload is stuck committing, which cannot be cancelled', async () => {
    vi.useFakeTimers()
    const service = sessionService()
    service.complete.mockReturnValue(new Promise(() => {}))
    const { transfer } = fakeTransfer(service)
    const queue = createUploadQueue(folderApi())
    void queue.submit(transfer, { files: [item('a.bin', 4)], directories: [] }, null)
    await vi.advanceTimersByTimeAsync(10)
    expect(queue.tasks[0]!.phase).toBe('committing')

    let returned = false
    void queue.shutdown().then(() => (returned = true))
    await vi.advanceTimersByTimeAsync(SHUTDOWN_WAIT_MS - 1)
    expect(returned).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(returned).toBe(true)
    // It still runs, but it left the panel with its account.
    expect(queue.tasks).toHaveLength(0)
  })

  it('shutdown takes every task of the account out of the queue: running and queued ones cancelled, failed ones dismissed with their sessions aborted', async () => {
    const service = sessionService()
    service.complete.mockRejectedValueOnce(new ApiError(400, 'parts incomplete', 'UPLOAD_PARTS_INCOMPLETE'))
    const hold = deferred<string>()
    const sha256 = vi.fn(async (source: { name: string }) => (source.name === 'failing.bin' ? DIGEST : hold.promise))
    const { transfer } = fakeTransfer(service, { sha256 })
    const api = folderApi()
    const queue = createUploadQueue(api, { currentUserId: () => 'u1' })
    await queue.submit(transfer, { files: [item('failing.bin', 4)], directories: [] }, null)
    expect(phases(queue)).toEqual(['failing.bin:failed'])
    void queue.submit(transfer, { files: [item('a.bin'), item('b.bin'), item('c.bin'), item('waiting.bin')], directories: [] }, null)
    await settle()
    expect(phases(queue)).toEqual(['failing.bin:failed', 'a.bin:hashing', 'b.bin:hashing', 'c.bin:hashing', 'waiting.bin:queued'])

    const stopped = queue.shutdown()
    // While it winds down, nothing of the account can be retried.
    expect(queue.tasks.every((task) => !task.canRetry)).toBe(true)
    expect(await queue.retry(queue.tasks[0]!.id)).toEqual({ succeeded: 0, cancelled: 0, failures: [] })
    hold.resolve(DIGEST)
    await stopped
    expect(queue.tasks).toHaveLength(0)
    expect(api.uploads.abort.mock.calls).toEqual([['s-failing.bin']])
    const outcomes = Object.fromEntries(transfer.settleUpload.mock.calls.map(([id, outcome]) => [id, outcome]))
    expect(Object.values(outcomes).sort()).toEqual(['cancelled', 'cancelled', 'cancelled', 'cancelled', 'dismissed'])
    expect(owedAborts('u1')).toEqual([])
  })

  it('a shutdown that dismisses thousands of failed rows at once writes the owed-abort list once to owe them and once to pay them', async () => {
    const service = sessionService()
    service.complete.mockRejectedValue(new ApiError(400, 'parts incomplete', 'UPLOAD_PARTS_INCOMPLETE'))
    const { transfer } = fakeTransfer(service)
    const api = folderApi()
    const queue = createUploadQueue(api, { currentUserId: () => 'u1' })
    const rows = 3000
    await queue.submit(transfer, { files: Array.from({ length: rows }, (_, n) => item(`f${n}.bin`, 4)), directories: [] }, null)
    expect(queue.retryableCount).toBe(rows)

    const owedWrites = vi.spyOn(localStorage, 'setItem')
    const owedRemovals = vi.spyOn(localStorage, 'removeItem')
    await queue.shutdown()
    const writesOf = (spy: typeof owedWrites | typeof owedRemovals) => spy.mock.calls.filter(([key]) => key === OWED_ABORTS_KEY).length
    expect(writesOf(owedWrites) + writesOf(owedRemovals)).toBe(2)
    expect(api.uploads.abort).toHaveBeenCalledTimes(rows)
    expect(owedAborts('u1')).toEqual([])
    expect(queue.tasks).toHaveLength(0)
    owedWrites.mockRestore()
    owedRemovals.mockRestore()
  })

  it('shutdown waits for cancelled runs to settle', async () => {
    const hold = deferred<string>()
    const { transfer } = fakeTransfer(instantService(), { sha256: vi.fn(() => hold.promise) })
    const queue = createUploadQueue(folderApi())
    void queue.submit(transfer, { files: [item('a.bin')], directories: [] }, null)
    await settle()
    const stopped = queue.shutdown()
    hold.resolve(DIGEST)
    await stopped
    expect(transfer.settleUpload).toHaveBeenCalledWith(expect.any(String), 'cancelled')
  })
})

describe('error reports', () => {
  const part = { path: 'r2://multipart/part', method: 'PUT' }
  it.each([
    ['a cancel', new UploadCancelledError(), null],
    ['a part refused by storage', new ApiError(403, 'denied', 'UPLOAD_PART_FAILED'), { status: 403, code: 'UPLOAD_PART_FAILED', ...part }],
    ['a network failure of a part', new ApiError(0, 'net', 'UPLOAD_NETWORK'), { status: 0, code: 'UPLOAD_NETWORK', ...part }],
    ['a timed out part', new ApiError(0, 'slow', 'UPLOAD_TIMEOUT'), { status: 0, code: 'UPLOAD_TIMEOUT', ...part }],
    ['a bad init answer', new ApiError(0, 'missing', 'UPLOAD_INIT_INVALID'), { status: 0, code: 'UPLOAD_INIT_INVALID', path: '/uploads/init', method: 'POST' }],
    ['another service refusal', new ApiError(413, 'full', 'QUOTA_EXCEEDED'), null],
    ['a stall', new UploadStallError(60_000), { status: 0, code: 'UPLOAD_STALL' }],
    ['a native text', '文件读写失败', { status: 0, code: undefined }],
  ])('%s', (_name, error, expected) => {
    reportUploadFailure(error)
    if (expected === null) return expect(reportError).not.toHaveBeenCalled()
    const [reported, options] = vi.mocked(reportError).mock.calls[0]!
    expect(options).toEqual({ source: 'feature:upload', ...expected })
    expect(reported).toBeInstanceOf(Error)
    expect((reported as Error).message).toBe(typeof error === 'string' ? error : (error as Error).message)
  })

  const retry = (fields: Partial<RetryReport>): RetryReport => ({
    error: null,
    category: 'http',
    retryable: true,
    status: 500,
    code: 'UPLOAD_PART_FAILED',
    stage: 'part',
    attempt: 1,
    delayMs: 420,
    durationMs: 1300,
    ...fields,
  })
  it.each([
    ['plain connectivity', retry({ code: 'NETWORK', status: 0, category: 'connect', stage: 'init' }), null],
    ['renewal unavailable', retry({ code: 'AUTH_TEMP_UNAVAILABLE', status: 0, stage: 'presign' }), null],
    ['a service outage', retry({ code: 'HTTP_503', status: 503, stage: 'complete' }), null],
    [
      'storage failing a part',
      retry({}),
      { message: 'Upload retry part http', status: 500, code: 'UPLOAD_PART_FAILED', path: 'upload/part;attempt=1;delayMs=420;durationMs=1300', method: 'PUT' },
    ],
    [
      'a stalled part',
      retry({ code: 'UPLOAD_STALL', status: 0, category: 'timeout', attempt: 2 }),
      { message: 'Upload retry part timeout', status: 0, code: 'UPLOAD_STALL', path: 'upload/part;attempt=2;delayMs=420;durationMs=1300', method: 'PUT' },
    ],
    [
      'too many requests at init',
      retry({ code: 'HTTP_429', status: 429, stage: 'init' }),
      { message: 'Upload retry init http', status: 429, code: 'HTTP_429', path: 'upload/init;attempt=1;delayMs=420;durationMs=1300', method: 'POST' },
    ],
  ])('retry report: %s', (_name, report, expected) => {
    reportUploadRetry(report)
    if (expected === null) return expect(reportError).not.toHaveBeenCalled()
    const { message, ...options } = expected
    expect(reportError).toHaveBeenCalledWith(new Error(message), { source: 'feature:upload-retry', ...options })
  })
})

describe('kept counts', () => {
  const ACTIVE = ['queued', 'hashing', 'uploading', 'retrying', 'waitingNetwork', 'committing']
  /** The counts as a walk over every task gives them. */
  const recount = (queue: UploadQueue) => ({
    active: queue.tasks.filter((task) => ACTIVE.includes(task.phase)).length,
    cancellable: queue.tasks.filter((task) => task.canCancel).length,
    retryable: queue.tasks.filter((task) => task.phase === 'failed' && task.canRetry).length,
  })
  const kept = (queue: UploadQueue) => ({ active: queue.activeCount, cancellable: queue.cancellableCount, retryable: queue.retryableCount })
  function expectCounts(queue: UploadQueue, expected: { active: number; cancellable: number; retryable: number }) {
    expect(recount(queue)).toEqual(expected)
    expect(kept(queue)).toEqual(expected)
  }

  it('follow every add, change and removal of tasks', async () => {
    const holds = new Map<string, ReturnType<typeof deferred<string>>>()
    const hold = (name: string) => {
      const held = deferred<string>()
      holds.set(name, held)
      return held
    }
    const release = (name: string) => holds.get(name)!.resolve(DIGEST)
    const service = instantService()
    service.init.mockImplementation(async (body) => {
      if (body.name.startsWith('bad')) throw new ApiError(400, 'parts incomplete', 'UPLOAD_PARTS_INCOMPLETE')
      if (body.name === 'moved.bin') throw new ApiError(404, 'gone', 'PARENT_NOT_FOUND')
      return { instant: true, node: storedNode(body.name) }
    })
    const { transfer } = fakeTransfer(service, { sha256: vi.fn((source) => holds.get(source.name)?.promise ?? Promise.resolve(DIGEST)) })
    const queue = createUploadQueue(folderApi())
    const names = ['a.bin', 'b.bin', 'c.bin', 'bad1.bin', 'bad2.bin', 'moved.bin']
    for (const name of names) hold(name)

    const first = queue.submit(transfer, { files: names.slice(0, 4).map((name) => item(name)), directories: [] }, null)
    const second = queue.submit(transfer, { files: names.slice(4).map((name) => item(name)), directories: [] }, null)
    await settle()
    expectCounts(queue, { active: 6, cancellable: 6, retryable: 0 })

    // c.bin is hashing: cancelling makes it neither active nor cancellable any more.
    queue.cancel(taskNamed(queue, 'c.bin').id)
    expectCounts(queue, { active: 5, cancellable: 5, retryable: 0 })
    for (const name of ['a.bin', 'b.bin', 'c.bin']) release(name)
    await settle()
    // The first submission waits for bad1; its finished tasks stay until then.
    expect(phases(queue)).toEqual(['a.bin:completed', 'b.bin:completed', 'c.bin:cancelled', 'bad1.bin:hashing', 'bad2.bin:hashing', 'moved.bin:hashing'])
    expectCounts(queue, { active: 3, cancellable: 3, retryable: 0 })

    for (const name of ['bad1.bin', 'bad2.bin', 'moved.bin']) release(name)
    await Promise.all([first, second])
    expect(phases(queue)).toEqual(['bad1.bin:failed', 'bad2.bin:failed', 'moved.bin:failed'])
    expectCounts(queue, { active: 0, cancellable: 0, retryable: 2 })

    // A retry that fails again and one that goes through, both watched while they run.
    service.init.mockImplementation(async (body) => {
      if (body.name === 'bad2.bin') throw new ApiError(400, 'parts incomplete', 'UPLOAD_PARTS_INCOMPLETE')
      return { instant: true, node: storedNode(body.name) }
    })
    hold('bad1.bin')
    hold('bad2.bin')
    const retried = queue.retryFailures()
    await settle()
    expectCounts(queue, { active: 2, cancellable: 2, retryable: 0 })
    release('bad1.bin')
    release('bad2.bin')
    expect(await retried).toMatchObject({ succeeded: 1, failures: [{ path: 'bad2.bin' }] })
    expect(phases(queue)).toEqual(['bad2.bin:failed', 'moved.bin:failed'])
    expectCounts(queue, { active: 0, cancellable: 0, retryable: 1 })

    await queue.dismiss(taskNamed(queue, 'moved.bin').id)
    expectCounts(queue, { active: 0, cancellable: 0, retryable: 1 })
    await queue.dismiss(taskNamed(queue, 'bad2.bin').id)
    expect(queue.tasks).toHaveLength(0)
    expectCounts(queue, { active: 0, cancellable: 0, retryable: 0 })
  })

  it('leave with the tasks at shutdown', async () => {
    const held = deferred<string>()
    const service = instantService()
    service.init.mockRejectedValueOnce(new ApiError(400, 'parts incomplete', 'UPLOAD_PARTS_INCOMPLETE'))
    const { transfer } = fakeTransfer(service, { sha256: vi.fn((source) => (source.name === 'slow.bin' ? held.promise : Promise.resolve(DIGEST))) })
    const queue = createUploadQueue(folderApi())
    await queue.submit(transfer, { files: [item('bad.bin')], directories: [] }, null)
    void queue.submit(transfer, { files: [item('slow.bin'), item('next.bin')], directories: [] }, null)
    await settle()
    expect(phases(queue)).toEqual(['bad.bin:failed', 'slow.bin:hashing', 'next.bin:completed'])
    expectCounts(queue, { active: 1, cancellable: 1, retryable: 1 })
    const down = queue.shutdown()
    held.resolve(DIGEST)
    await down
    expect(queue.tasks).toHaveLength(0)
    expectCounts(queue, { active: 0, cancellable: 0, retryable: 0 })
  })
})
