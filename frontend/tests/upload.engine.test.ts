import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '../src/api'
import { markTransferActivity, recordTransferSpeed } from '../src/connectivity'
import {
  createPartScheduler,
  createUploadControl,
  uploadFile,
  UploadCancelledError,
  type NetworkMonitor,
  type RetryReport,
  type UploadableFile,
  type UploadPhase,
  type UploadSession,
} from '../src/upload'

vi.mock('../src/connectivity', () => ({ markTransferActivity: vi.fn(), recordTransferSpeed: vi.fn() }))

const MiB = 1024 * 1024
const DIGEST = 'ab'.repeat(32)
const online: NetworkMonitor = { isOffline: () => false, waitForOnline: () => Promise.resolve() }
const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i)

interface ServiceSetup {
  size: number
  partSize?: number
  initAnswer?: Record<string, unknown>
  listed?: Array<{ partNumber?: unknown; etag?: unknown }>
}

/** The service's upload operations, recording what the engine asked in order. */
function fakeService(setup: ServiceSetup) {
  const partSize = setup.partSize ?? 4
  const log: string[] = []
  const presigns: number[][] = []
  let issued = 0
  const uploads = {
    init: vi.fn(async (_body: unknown) => {
      log.push('init')
      return (setup.initAnswer ?? {
        sessionId: 's1',
        partSize,
        totalParts: Math.max(1, Math.ceil(setup.size / partSize)),
        presignExpires: 3600,
      }) as never
    }),
    listParts: vi.fn(async (_id: string) => {
      log.push('listParts')
      return { parts: setup.listed ?? [] }
    }),
    presign: vi.fn(async (_id: string, numbers: number[]) => {
      log.push(`presign ${numbers.join(',')}`)
      presigns.push([...numbers])
      issued += 1
      return { parts: numbers.map((n) => ({ partNumber: n, url: `https://storage.test/p${n}?v=${issued}` })) }
    }),
    complete: vi.fn(async (_id: string, _parts: Array<{ partNumber: number; etag: string }>) => {
      log.push('complete')
      return { node: { id: 'node-1', name: 'f.bin' } }
    }),
    abort: vi.fn(async (_id: string) => {
      log.push('abort')
    }),
  }
  return { api: { uploads }, uploads, log, presigns }
}

type PutPart = UploadableFile['putPart']

function fakeFile(size: number, putPart?: PutPart, log?: string[]) {
  const puts: Array<{ url: string; start: number; end: number }> = []
  const file = {
    name: 'f.bin',
    size,
    mimeType: 'application/octet-stream',
    sha256: vi.fn(async (_signal: AbortSignal) => DIGEST),
    putPart: vi.fn<PutPart>(async (url, start, end, signal) => {
      puts.push({ url, start, end })
      log?.push(`put ${url.split('?')[0]!.split('/p')[1]}`)
      if (putPart) return putPart(url, start, end, signal)
      return `"etag-${start}"`
    }),
  }
  return { file, puts }
}

function engineOptions(extra: { onRetry?: (r: RetryReport) => void; initialLimit?: number; stallTimeoutMs?: number } = {}) {
  return {
    scheduler: createPartScheduler({ initialLimit: extra.initialLimit }),
    network: online,
    random: () => 0,
    onRetry: extra.onRetry,
    stallTimeoutMs: extra.stallTimeoutMs,
  }
}

function watchPhases(control: ReturnType<typeof createUploadControl>) {
  const phases: UploadPhase[] = []
  control.subscribe(() => {
    if (phases[phases.length - 1] !== control.phase) phases.push(control.phase)
  })
  return phases
}

/** Resolves when `check` holds, polling the event loop. */
async function until(check: () => boolean) {
  for (let i = 0; i < 1000 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 0))
  expect(check()).toBe(true)
}

beforeEach(() => {
  vi.mocked(markTransferActivity).mockClear()
  vi.mocked(recordTransferSpeed).mockClear()
})
afterEach(() => vi.useRealTimers())

describe('upload engine: parts and batches', () => {
  it('presigns the missing parts of 45 in batches of 20, one batch after the other settled', async () => {
    const partSize = 4
    const size = 45 * partSize - 2
    const service = fakeService({
      size,
      partSize,
      listed: [
        { partNumber: 3, etag: '"e3"' },
        { partNumber: 7, etag: '"e7"' },
      ],
    })
    const { file } = fakeFile(size, undefined, service.log)
    const progress: number[] = []
    const node = await uploadFile(service.api, file, 'folder-1', (p) => progress.push(p), createUploadControl(), null, engineOptions())

    expect(node).toEqual({ id: 'node-1', name: 'f.bin' })
    expect(service.presigns).toEqual([[1, 2, ...range(4, 6), ...range(8, 22)], range(23, 42), [43, 44, 45]])
    // No part of a batch is sent before its presign, and the next presign waits for the whole batch.
    const at = (entry: string) => service.log.indexOf(entry)
    expect(at('presign 23,' + range(24, 42).join(','))).toBeGreaterThan(Math.max(...[1, 2, 22].map((n) => at(`put ${n}`))))
    expect(at('put 43')).toBeGreaterThan(at('presign 43,44,45'))
    expect(progress[0]).toBe(Math.round(((2 * partSize) / size) * 100))
    expect(progress[progress.length - 1]).toBe(100)

    const [, parts] = service.uploads.complete.mock.calls[0]!
    expect(parts.map((p) => p.partNumber)).toEqual(range(1, 45))
    expect(parts[2]).toEqual({ partNumber: 3, etag: '"e3"' })
    expect(parts[6]).toEqual({ partNumber: 7, etag: '"e7"' })
    expect(parts[44]).toEqual({ partNumber: 45, etag: `"etag-${44 * partSize}"` })
    expect(service.uploads.init).toHaveBeenCalledWith({
      clientRequestId: expect.any(String),
      parentId: 'folder-1',
      name: 'f.bin',
      size,
      sha256: DIGEST,
      mimeType: 'application/octet-stream',
    })
  })

  it('sends a shorter last part: 10 MiB in 4 MiB parts ends with [8 MiB, 10 MiB)', async () => {
    const service = fakeService({ size: 10 * MiB, partSize: 4 * MiB })
    const { file, puts } = fakeFile(10 * MiB)
    await uploadFile(service.api, file, null, () => {}, createUploadControl(), null, engineOptions())
    expect(puts.map(({ start, end }) => [start, end]).sort((a, b) => a[0]! - b[0]!)).toEqual([
      [0, 4 * MiB],
      [4 * MiB, 8 * MiB],
      [8 * MiB, 10 * MiB],
    ])
    expect(
      vi
        .mocked(recordTransferSpeed)
        .mock.calls.map(([direction, bytes, ms, url]) => [direction, bytes, typeof ms, url.split('?')[0]])
        .sort(),
    ).toEqual([
      ['upload', 2 * MiB, 'number', 'https://storage.test/p3'],
      ['upload', 4 * MiB, 'number', 'https://storage.test/p1'],
      ['upload', 4 * MiB, 'number', 'https://storage.test/p2'],
    ])
    expect(vi.mocked(markTransferActivity).mock.calls).toEqual([[1], [-1]])
  })

  it('sends again a listed part without ETag and ignores listed numbers outside the file or listed twice', async () => {
    const service = fakeService({
      size: 16,
      partSize: 4,
      listed: [
        { partNumber: 1, etag: '"e1"' },
        { partNumber: 2 },
        { partNumber: 3, etag: '"e3"' },
        { partNumber: 3, etag: '"e3-other"' },
        { partNumber: 9, etag: '"e9"' },
        { partNumber: 0, etag: '"e0"' },
        { partNumber: '4', etag: '"e4"' },
      ],
    })
    const { file } = fakeFile(16)
    const progress: number[] = []
    await uploadFile(service.api, file, null, (p) => progress.push(p), createUploadControl(), null, engineOptions())
    expect(service.presigns).toEqual([[2, 3, 4]])
    expect(progress[0]).toBe(25)
    const [, parts] = service.uploads.complete.mock.calls[0]!
    expect(parts).toEqual([
      { partNumber: 1, etag: '"e1"' },
      { partNumber: 2, etag: '"etag-4"' },
      { partNumber: 3, etag: '"etag-8"' },
      { partNumber: 4, etag: '"etag-12"' },
    ])
  })

  it('reports progress per part with the running total, then 100 at the commit', async () => {
    const service = fakeService({ size: 12, partSize: 4 })
    const { file } = fakeFile(12)
    const progress: number[] = []
    const control = createUploadControl()
    const phases = watchPhases(control)
    await uploadFile(service.api, file, null, (p) => progress.push(p), control, null, engineOptions())
    expect(progress).toEqual([0, 33, 67, 100, 100])
    expect(phases).toEqual(['hashing', 'uploading', 'committing', 'completed'])
    expect(control.resume).toMatchObject({ sessionId: 's1', partSize: 4, totalParts: 3, sha256: DIGEST, readyToComplete: true })
    expect(service.log.slice(0, 2)).toEqual(['init', 'listParts'])
  })
})

describe('upload engine: the file taken at its turn', () => {
  it('declares, cuts and reports the size of the snapshot (not the size at the pick), and checks the file before complete', async () => {
    const service = fakeService({ size: 10 })
    const { file, puts } = fakeFile(6)
    const order: string[] = service.log
    const withSnapshot = {
      ...file,
      snapshot: vi.fn(async () => ({ sha256: 'cd'.repeat(32), size: 10 })),
      verify: vi.fn(async () => void order.push('verify')),
    }
    const progress: number[] = []
    await uploadFile(service.api, withSnapshot, null, (p) => progress.push(p), createUploadControl(), null, engineOptions())
    expect(service.uploads.init).toHaveBeenCalledWith(expect.objectContaining({ size: 10, sha256: 'cd'.repeat(32) }))
    expect(file.sha256).not.toHaveBeenCalled()
    expect(puts.map((put) => [put.start, put.end])).toEqual([
      [0, 4],
      [4, 8],
      [8, 10],
    ])
    expect(order.slice(-2)).toEqual(['verify', 'complete'])
    expect(progress[progress.length - 1]).toBe(100)
  })

  it('a file no longer the one hashed at complete stops the run as changed, nothing completed, the session kept for its abort', async () => {
    const service = fakeService({ size: 10 })
    const { file } = fakeFile(10)
    const changed = new ApiError(0, 'Local file changed since the previous upload', 'UPLOAD_SOURCE_CHANGED')
    const withSnapshot = { ...file, snapshot: async () => ({ sha256: DIGEST, size: 10 }), verify: () => Promise.reject(changed) }
    const control = createUploadControl()
    await expect(uploadFile(service.api, withSnapshot, null, () => {}, control, null, engineOptions())).rejects.toBe(changed)
    expect(service.uploads.complete).not.toHaveBeenCalled()
    expect(control.resume?.sessionId).toBe('s1')
  })
})

describe('upload engine: init answers', () => {
  it('completes an instant answer without listing, presigning or sending', async () => {
    const node = { id: 'n-instant', name: 'f.bin' }
    const service = fakeService({ size: 100, initAnswer: { instant: true, node } })
    const { file } = fakeFile(100)
    const control = createUploadControl()
    const progress: number[] = []
    await expect(uploadFile(service.api, file, null, (p) => progress.push(p), control, null, engineOptions())).resolves.toBe(node)
    expect(service.log).toEqual(['init'])
    expect(file.putPart).not.toHaveBeenCalled()
    expect(progress).toEqual([100])
    expect(control.phase).toBe('completed')
    expect(control.resume).toBeNull()
  })

  it.each<[string, Record<string, unknown>, number, string]>([
    ['instant without node', { instant: true }, 100, 'Upload init response is missing node'],
    ['no session id', { partSize: 4, totalParts: 25 }, 100, 'Upload init response is missing multipart parameters'],
    ['part size 0', { sessionId: 's1', partSize: 0, totalParts: 25 }, 100, 'Upload init response is missing multipart parameters'],
    ['no part count', { sessionId: 's1', partSize: 4 }, 100, 'Upload init response is missing multipart parameters'],
    ['a fractional part size', { sessionId: 's1', partSize: 4.5, totalParts: 23 }, 100, 'Upload init response is missing multipart parameters'],
    ['too few parts for the size', { sessionId: 's1', partSize: 4, totalParts: 3 }, 100, 'Upload session part count does not match the file size'],
    ['too many parts for the size', { sessionId: 's1', partSize: 4, totalParts: 26 }, 100, 'Upload session part count does not match the file size'],
  ])('fails with UPLOAD_INIT_INVALID for %s, before any part', async (_name, initAnswer, size, message) => {
    const service = fakeService({ size, initAnswer })
    const { file } = fakeFile(size)
    const control = createUploadControl()
    const failure = await uploadFile(service.api, file, null, () => {}, control, null, engineOptions()).catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(ApiError)
    expect(failure).toMatchObject({ status: 0, code: 'UPLOAD_INIT_INVALID', message })
    expect(service.log).toEqual(['init'])
    expect(file.putPart).not.toHaveBeenCalled()
    expect(control.phase).toBe('failed')
  })

  it('opens and completes an empty file with an empty part list', async () => {
    const service = fakeService({ size: 0, partSize: 4 })
    const { file } = fakeFile(0)
    const control = createUploadControl()
    const phases = watchPhases(control)
    const progress: number[] = []
    await uploadFile(service.api, file, null, (p) => progress.push(p), control, null, engineOptions())
    expect(service.log).toEqual(['init', 'complete'])
    expect(service.uploads.complete).toHaveBeenCalledWith('s1', [])
    expect(progress).toEqual([100])
    expect(phases).toEqual(['hashing', 'committing', 'completed'])
    expect(control.resume).toMatchObject({ readyToComplete: true, parts: [] })
  })
})

describe('upload engine: resume', () => {
  const stored: UploadSession = {
    sessionId: 's-old',
    partSize: 4,
    totalParts: 3,
    presignExpires: 3600,
    sha256: DIGEST,
    readyToComplete: true,
    parts: [
      { partNumber: 1, etag: '"a"' },
      { partNumber: 2, etag: '"b"' },
      { partNumber: 3, etag: '"c"' },
    ],
  }

  it('after a failed commit re-hashes and completes with the stored list only', async () => {
    const service = fakeService({ size: 10 })
    const { file } = fakeFile(10)
    await uploadFile(service.api, file, null, () => {}, createUploadControl(), stored, engineOptions())
    expect(file.sha256).toHaveBeenCalledOnce()
    expect(service.log).toEqual(['complete'])
    expect(service.uploads.complete).toHaveBeenCalledWith('s-old', stored.parts)
  })

  it('fails with UPLOAD_SOURCE_CHANGED when the file changed, before any part', async () => {
    const service = fakeService({ size: 10 })
    const { file } = fakeFile(10)
    file.sha256.mockResolvedValue('cd'.repeat(32))
    const control = createUploadControl()
    const failure = await uploadFile(service.api, file, null, () => {}, control, { ...stored, readyToComplete: undefined, parts: undefined }, engineOptions()).catch(
      (e: unknown) => e,
    )
    expect(failure).toMatchObject({ code: 'UPLOAD_SOURCE_CHANGED', status: 0, message: 'Local file changed since the previous upload' })
    expect(service.log).toEqual([])
    expect(control.phase).toBe('failed')
    expect(control.resume?.sessionId).toBe('s-old')
  })

  it('lists the session again and sends only what is missing', async () => {
    const service = fakeService({ size: 10, listed: [{ partNumber: 2, etag: '"b"' }] })
    const { file } = fakeFile(10)
    await uploadFile(service.api, file, null, () => {}, createUploadControl(), { sessionId: 's-old', partSize: 4, totalParts: 3, sha256: DIGEST }, engineOptions())
    expect(service.log.filter((entry) => !entry.startsWith('put'))).toEqual(['listParts', 'presign 1,3', 'complete'])
    expect(service.uploads.listParts).toHaveBeenCalledWith('s-old')
  })

  it('refuses a kept session whose part count does not fit the file', async () => {
    const service = fakeService({ size: 10 })
    const { file } = fakeFile(10)
    const failure = await uploadFile(service.api, file, null, () => {}, createUploadControl(), { sessionId: 's-old', partSize: 4, totalParts: 2 }, engineOptions()).catch(
      (e: unknown) => e,
    )
    expect(failure).toMatchObject({ code: 'UPLOAD_INIT_INVALID' })
    expect(service.log).toEqual([])
  })
})

describe('upload engine: failures and retries', () => {
  it('retries a part refused with 403 with a URL presigned for that part alone', async () => {
    const service = fakeService({ size: 12, partSize: 4 })
    let refused = false
    const { file, puts } = fakeFile(12, async (_url, start) => {
      if (start === 4 && !refused) {
        refused = true
        throw new ApiError(403, '分片上传失败', 'UPLOAD_PART_FAILED', { status: 403 })
      }
      return `"etag-${start}"`
    })
    const reports: RetryReport[] = []
    await uploadFile(service.api, file, null, () => {}, createUploadControl(), null, engineOptions({ onRetry: (r) => reports.push(r) }))
    expect(service.presigns).toEqual([[1, 2, 3], [2]])
    const second = puts.filter((put) => put.start === 4).map((put) => put.url)
    expect(second).toEqual(['https://storage.test/p2?v=1', 'https://storage.test/p2?v=2'])
    expect(reports).toEqual([expect.objectContaining({ stage: 'part', attempt: 1, category: 'http', status: 403, code: 'UPLOAD_PART_FAILED', retryable: true })])
  })

  it('does not retry a part refused with 400; the other parts of the batch finish first', async () => {
    const service = fakeService({ size: 12, partSize: 4 })
    const refusal = new ApiError(400, '分片上传失败', 'UPLOAD_PART_FAILED', { status: 400 })
    let releaseThird!: () => void
    const third = new Promise<void>((resolve) => (releaseThird = resolve))
    const { file } = fakeFile(12, async (_url, start) => {
      if (start === 0) throw refusal
      if (start === 8) await third
      return `"etag-${start}"`
    })
    const control = createUploadControl()
    let settled = false
    const run = uploadFile(service.api, file, null, () => {}, control, null, engineOptions()).finally(() => (settled = true))
    await until(() => file.putPart.mock.calls.length === 3)
    expect(settled).toBe(false)
    releaseThird()
    await expect(run).rejects.toBe(refusal)
    expect(file.putPart).toHaveBeenCalledTimes(3)
    expect(service.uploads.complete).not.toHaveBeenCalled()
    expect(control.phase).toBe('failed')
    // The session stays for a resume.
    expect(control.resume?.sessionId).toBe('s1')
  })

  it('fails with UPLOAD_INIT_INVALID when a presign answer has no URL for a part', async () => {
    const service = fakeService({ size: 8, partSize: 4 })
    service.uploads.presign.mockImplementation(async () => ({ parts: [{ partNumber: 1, url: 'https://storage.test/p1' }] }))
    const { file } = fakeFile(8)
    await expect(uploadFile(service.api, file, null, () => {}, createUploadControl(), null, engineOptions())).rejects.toMatchObject({
      code: 'UPLOAD_INIT_INVALID',
      message: 'Upload presign response is missing part URL',
    })
  })

  it('gives up on a part after its fourth failed attempt', async () => {
    const service = fakeService({ size: 4, partSize: 4 })
    const { file } = fakeFile(4, async () => {
      throw new ApiError(503, 'x', 'UPLOAD_PART_FAILED', { status: 503 })
    })
    await expect(uploadFile(service.api, file, null, () => {}, createUploadControl(), null, engineOptions())).rejects.toMatchObject({ status: 503 })
    expect(file.putPart).toHaveBeenCalledTimes(4)
    // One batch presign and one single-part presign per retry.
    expect(service.presigns).toEqual([[1], [1], [1], [1]])
  })

  it('abandons a part attempt still running after 60 s with UPLOAD_STALL and retries it with a fresh URL', async () => {
    vi.useFakeTimers()
    const service = fakeService({ size: 4, partSize: 4 })
    const signals: AbortSignal[] = []
    const { file } = fakeFile(4, (_url, start, _end, signal) => {
      signals.push(signal)
      if (signals.length === 1) return new Promise<string>(() => {})
      return Promise.resolve(`"etag-${start}"`)
    })
    const reports: RetryReport[] = []
    const control = createUploadControl()
    const phases = watchPhases(control)
    const run = uploadFile(service.api, file, null, () => {}, control, null, engineOptions({ onRetry: (r) => reports.push(r) }))
    await vi.advanceTimersByTimeAsync(59_999)
    expect(file.putPart).toHaveBeenCalledOnce()
    await vi.advanceTimersByTimeAsync(1)
    await vi.advanceTimersByTimeAsync(1)
    await expect(run).resolves.toMatchObject({ id: 'node-1' })
    expect(signals[0]!.aborted).toBe(true)
    expect(reports).toEqual([expect.objectContaining({ stage: 'part', code: 'UPLOAD_STALL', category: 'timeout', durationMs: 60_000 })])
    expect(service.presigns).toEqual([[1], [1]])
    expect(file.putPart.mock.calls[1]![0]).toBe('https://storage.test/p1?v=2')
    expect(phases).toEqual(['hashing', 'uploading', 'retrying', 'uploading', 'committing', 'completed'])
  })

  it('presigns a part again when its URL aged past the freshness window before the attempt', async () => {
    vi.useFakeTimers()
    // presignExpires 60 s: URLs are reused for 30 s only. The network is away for 31 s
    // before the first attempt of each part.
    const service = fakeService({ size: 8, partSize: 4, initAnswer: { sessionId: 's1', partSize: 4, totalParts: 2, presignExpires: 60 } })
    let offline = false
    const network: NetworkMonitor = {
      isOffline: () => offline,
      waitForOnline: () =>
        new Promise((resolve) =>
          setTimeout(() => {
            offline = false
            resolve()
          }, 31_000),
        ),
    }
    service.uploads.presign.mockImplementationOnce(async (_id, numbers) => {
      offline = true
      return { parts: numbers.map((n) => ({ partNumber: n, url: `https://storage.test/p${n}?v=batch` })) }
    })
    const { file } = fakeFile(8)
    const run = uploadFile(service.api, file, null, () => {}, createUploadControl(), null, { ...engineOptions(), network })
    await vi.advanceTimersByTimeAsync(31_000)
    await expect(run).resolves.toBeDefined()
    expect(service.uploads.presign.mock.calls.map(([, numbers]) => numbers)).toEqual([[1, 2], [1], [2]])
    expect(file.putPart.mock.calls.map(([url]) => url).sort()).toEqual(['https://storage.test/p1?v=1', 'https://storage.test/p2?v=2'])
  })

  it('reuses the batch URL while it is fresh', async () => {
    const service = fakeService({ size: 8, partSize: 4, initAnswer: { sessionId: 's1', partSize: 4, totalParts: 2 } })
    const { file } = fakeFile(8)
    await uploadFile(service.api, file, null, () => {}, createUploadControl(), null, engineOptions())
    expect(service.presigns).toEqual([[1, 2]])
  })

  it('keeps "committing" while the commit is retried', async () => {
    const service = fakeService({ size: 4, partSize: 4 })
    let calls = 0
    service.uploads.complete.mockImplementation(async () => {
      calls += 1
      if (calls === 1) throw new ApiError(409, '服务端正在完成上传，请勿重复提交', 'UPLOAD_COMPLETING')
      return { node: { id: 'node-1', name: 'f.bin' } }
    })
    const { file } = fakeFile(4)
    const control = createUploadControl()
    const phases = watchPhases(control)
    const attempts: number[] = []
    control.subscribe(() => attempts.push(control.retryAttempt))
    await uploadFile(service.api, file, null, () => {}, control, null, engineOptions())
    expect(phases).toEqual(['hashing', 'uploading', 'committing', 'completed'])
    expect(attempts).toContain(1)
  })

  it('does not retry hashing failures', async () => {
    const service = fakeService({ size: 4 })
    const { file } = fakeFile(4)
    file.sha256.mockRejectedValue('文件读写失败')
    await expect(uploadFile(service.api, file, null, () => {}, createUploadControl(), null, engineOptions())).rejects.toBe('文件读写失败')
    expect(file.sha256).toHaveBeenCalledOnce()
    expect(service.log).toEqual([])
  })
})

describe('upload engine: cancellation', () => {
  it('rejects queued parts without sending them and deletes the session at the service', async () => {
    const service = fakeService({ size: 12, partSize: 4 })
    const { file } = fakeFile(12, (_url, _start, _end, signal) => new Promise((_, reject) => signal.addEventListener('abort', () => reject('上传已取消'))))
    const control = createUploadControl()
    const run = uploadFile(service.api, file, null, () => {}, control, null, engineOptions({ initialLimit: 1 }))
    await until(() => file.putPart.mock.calls.length === 1)
    expect(control.cancel()).toBe(true)
    await expect(run).rejects.toBeInstanceOf(UploadCancelledError)
    expect(file.putPart).toHaveBeenCalledOnce()
    expect(file.putPart.mock.calls[0]![3].aborted).toBe(true)
    expect(service.uploads.abort).toHaveBeenCalledWith('s1')
    expect(service.uploads.complete).not.toHaveBeenCalled()
    expect(control.phase).toBe('cancelled')
  })

  it('ends "failed" with UPLOAD_CLEANUP_PENDING when the session cannot be deleted', async () => {
    const service = fakeService({ size: 8, partSize: 4 })
    service.uploads.abort.mockRejectedValue(new ApiError(0, 'offline', 'NETWORK'))
    const { file } = fakeFile(8, (_url, _start, _end, signal) => new Promise((_, reject) => signal.addEventListener('abort', () => reject('上传已取消'))))
    const control = createUploadControl()
    const run = uploadFile(service.api, file, null, () => {}, control, null, engineOptions())
    await until(() => file.putPart.mock.calls.length === 2)
    control.cancel()
    await expect(run).rejects.toMatchObject({ code: 'UPLOAD_CLEANUP_PENDING', status: 0, message: 'Upload stopped; server cleanup is pending' })
    expect(control.phase).toBe('failed')
    expect(control.restart()).toBe(false)
  })

  it('needs no remote abort when cancelled while hashing a fresh upload', async () => {
    const service = fakeService({ size: 8 })
    const { file } = fakeFile(8)
    const control = createUploadControl()
    file.sha256.mockImplementation(async () => {
      control.cancel()
      return DIGEST
    })
    await expect(uploadFile(service.api, file, null, () => {}, control, null, engineOptions())).rejects.toBeInstanceOf(UploadCancelledError)
    expect(service.log).toEqual([])
    expect(control.phase).toBe('cancelled')
  })

  it('refuses a cancel while committing', async () => {
    const service = fakeService({ size: 4, partSize: 4 })
    let finishCommit!: () => void
    service.uploads.complete.mockImplementation(() => new Promise((resolve) => (finishCommit = () => resolve({ node: { id: 'node-1', name: 'f.bin' } }))))
    const { file } = fakeFile(4)
    const control = createUploadControl()
    const run = uploadFile(service.api, file, null, () => {}, control, null, engineOptions())
    await until(() => control.phase === 'committing' && finishCommit !== undefined)
    expect(control.canCancel).toBe(false)
    expect(control.cancel()).toBe(false)
    finishCommit()
    await expect(run).resolves.toMatchObject({ id: 'node-1' })
    expect(service.uploads.abort).not.toHaveBeenCalled()
    expect(control.phase).toBe('completed')
  })

  it('ends a back-off wait on cancel and still deletes the session', async () => {
    const service = fakeService({ size: 4, partSize: 4 })
    const { file } = fakeFile(4, async () => {
      throw new ApiError(500, 'x', 'UPLOAD_PART_FAILED', { status: 500 })
    })
    const control = createUploadControl()
    const run = uploadFile(service.api, file, null, () => {}, control, null, { ...engineOptions(), random: () => 0.99 })
    await until(() => control.phase === 'retrying')
    control.cancel()
    await expect(run).rejects.toBeInstanceOf(UploadCancelledError)
    expect(file.putPart).toHaveBeenCalledOnce()
    expect(service.uploads.abort).toHaveBeenCalledOnce()
  })
})

describe('upload engine: one part limit for the page', () => {
  it('admits at most four part attempts across two uploads that use the common scheduler', async () => {
    const hold = (_url: string, _start: number, _end: number, signal: AbortSignal) =>
      new Promise<string>((_, reject) => signal.addEventListener('abort', () => reject('上传已取消')))
    const runs = [0, 1].map(() => {
      const service = fakeService({ size: 16, partSize: 4 })
      const { file } = fakeFile(16, hold)
      const control = createUploadControl()
      const run = uploadFile(service.api, file, null, () => {}, control, null, { network: online, random: () => 0 })
      return { file, control, run }
    })
    await until(() => runs[0]!.file.putPart.mock.calls.length + runs[1]!.file.putPart.mock.calls.length === 4)
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(runs[0]!.file.putPart.mock.calls.length + runs[1]!.file.putPart.mock.calls.length).toBe(4)
    for (const { control, run } of runs) {
      control.cancel()
      await expect(run).rejects.toBeInstanceOf(UploadCancelledError)
    }
  })
})
