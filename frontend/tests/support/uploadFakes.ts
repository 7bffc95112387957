import { vi } from 'vitest'
import type { FileInfo, Transfer, UploadItem } from '../../src/transfer'
import { createPartScheduler, uploadFile, type StoredNode, type UploadsService } from '../../src/upload'

// The upload queue over the real upload engine, with the service's upload calls, the local
// file's hashing and part PUTs and the folder creation replaced by functions the test steers.

export const DIGEST = 'ab'.repeat(32)

export const info = (name: string, size = 10, mimeType: string | null = 'application/octet-stream'): FileInfo => ({
  path: `/home/me/${name}`,
  name: name.split('/').pop()!,
  size,
  mimeType,
})

/** An item of a selection at the given relative path. */
export const item = (path: string, size = 10, extra: Partial<UploadItem> = {}): UploadItem => ({
  source: { ...info(path, size), path: `/home/me/${path}` },
  path: path.split('/'),
  ...extra,
})

export const storedNode = (name: string, mimeType: string | null = 'application/octet-stream'): StoredNode => ({ id: `node-${name}`, name, mimeType })

/** The multipart answers of a service that stores every upload through a session of 4-byte parts. */
export function sessionService(): UploadsService & Record<keyof UploadsService, ReturnType<typeof vi.fn>> {
  return {
    init: vi.fn(async (body) => ({ sessionId: `s-${body.name}`, partSize: 4, totalParts: Math.max(1, Math.ceil(body.size / 4)) })),
    listParts: vi.fn(async () => ({ parts: [] })),
    presign: vi.fn(async (sessionId: string, numbers: number[]) => ({ parts: numbers.map((n) => ({ partNumber: n, url: `https://s3.test/${sessionId}/${n}` })) })),
    complete: vi.fn(async (sessionId: string) => ({ node: storedNode(sessionId.slice(2)) })),
    abort: vi.fn(async () => {}),
  }
}

/** A service that already holds every content: each init answers the stored node at once. */
export function instantService(): UploadsService & Record<keyof UploadsService, ReturnType<typeof vi.fn>> {
  const service = sessionService()
  service.init.mockImplementation(async (body) => ({ instant: true, node: storedNode(body.name, body.mimeType ?? null) }))
  return service
}

export interface FakeFiles {
  /** Resolves the file's digest; replace per test to hold a file in "hashing". */
  sha256: ReturnType<typeof vi.fn<(source: FileInfo) => Promise<string>>>
  /** Resolves a part's ETag. */
  putPart: ReturnType<typeof vi.fn<(source: FileInfo, url: string, start: number, end: number, signal: AbortSignal) => Promise<string>>>
}

/** A transfer adapter whose `upload` runs the real engine against `service` and `files`. */
export function fakeTransfer(service: UploadsService, files: Partial<FakeFiles> = {}) {
  const fake: FakeFiles = {
    sha256: files.sha256 ?? vi.fn(async () => DIGEST),
    putPart: files.putPart ?? vi.fn(async (_source, _url, start) => `"etag-${start}"`),
  }
  const scheduler = createPartScheduler()
  const refuse = () => Promise.reject(new Error('not used by the queue'))
  const transfer = {
    downloadInApp: true,
    pick: refuse,
    pickDirectory: refuse,
    onDrop: () => () => {},
    previewImage: refuse,
    putPreviewObject: vi.fn(async (_url: string, _contentType: string, _blob: Blob) => {}),
    readRemote: refuse,
    readRemoteRange: refuse,
    remotePreviewSource: refuse,
    previewVideoSource: async () => null,
    download: refuse,
    trackUpload: vi.fn(),
    settleUpload: vi.fn(),
    upload: vi.fn((source: FileInfo, parentId, onProgress, control, resume, options) =>
      uploadFile(
        { uploads: service },
        {
          name: source.name,
          size: source.size,
          mimeType: source.mimeType ?? undefined,
          sha256: () => fake.sha256(source),
          putPart: (url, start, end, signal) => fake.putPart(source, url, start, end, signal),
        },
        parentId,
        (percent) => onProgress({ percent }),
        control,
        resume,
        { ...options, scheduler, random: () => 0 },
      ),
    ),
  } satisfies Transfer
  return { transfer, files: fake }
}

/** Lets every pending promise chain run (real timers). */
export async function settle(rounds = 30) {
  for (let i = 0; i < rounds; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}
