import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, shallowRef } from 'vue'
import type { FileNode } from '../src/api'
import { createFeedback } from '../src/files/feedback'
import { useFilesPreviewGeneration } from '../src/files/previewGeneration'
import { storedCopyPreviews } from '../src/files/wiring'
import { installI18n } from '../src/i18n'
import { transferLimitMs } from '../src/preview/generation/limits'
import { resetErrorReporter } from '../src/telemetry/reporter'
import { file, selectionOf, wait, world, type World } from './support/accountWork'
import { decoder, png } from './support/pictures'
import type { DriveNode } from './support/accountService'

// An upload's previews and the files page's backfill over the test service: real session, HTTP
// client, upload queue, upload-preview entry, desktop adapter and generators; the native side is
// scripted and only the picture decoder is a stand-in (the test machine has none).

installI18n('zh-CN')

const COPY_FOLDER = '/tmp/tessaro-preview/'

/**
 * The local files of the machine and the stored bytes of every uploaded path: `read_file_bytes`
 * reads a local file, or the preview copy of the stored file (the bytes as uploaded).
 */
function files(w: World) {
  const local = new Map<string, Uint8Array>()
  const stored = new Map<string, Uint8Array>()
  const copies = new Map<string, Uint8Array>()
  /** Local files written again while they are read: the read gets the new bytes. */
  const writes = new Map<string, Uint8Array>()
  const edit = (path: string, bytes: Uint8Array) => {
    local.set(path, bytes)
    const before = w.native.disk.get(path)!
    w.native.disk.set(path, { ...before, size: bytes.length, version: (before.version ?? 0) + 1 })
  }
  w.native.bridge
    .on('read_file_bytes', ({ path }: { path: string }) => {
      const writing = writes.get(path)
      if (writing) {
        writes.delete(path)
        edit(path, writing)
      }
      const bytes = path.startsWith(COPY_FOLDER) ? copies.get(path) : local.get(path)
      if (!bytes) throw '文件读写失败'
      return [...bytes]
    })
    .on('download_preview_source', ({ url, fileName }: { url: string; fileName: string }) => {
      const node = w.service.drive('A').find((candidate) => url.startsWith(`https://store.test/${candidate.id}?`))
      const bytes = node && stored.get(node.name)
      if (!bytes) throw '服务端返回错误 404：下载失败'
      copies.set(COPY_FOLDER + fileName, bytes)
      return COPY_FOLDER + fileName
    })
    .on('allow_asset_read', () => null)
    .on('remove_preview_source', ({ path }: { path: string }) => void copies.delete(path))
  return {
    local,
    stored,
    /** A local picture, uploaded as it is now. */
    put(path: string, bytes: Uint8Array) {
      local.set(path, bytes)
      stored.set(path.split('/').pop()!, bytes)
      file(w.native, path, bytes.length, 'image/png')
    },
    /** The local file written again with `bytes` (in place: another identity, whatever its size). */
    edit,
    /** The local file written again with `bytes` while its next read runs. */
    editWhileRead: (path: string, bytes: Uint8Array) => void writes.set(path, bytes),
    copies: () => w.native.bridge.argsOf('download_preview_source').length,
  }
}

const nodeNamed = (w: World, name: string) => w.service.drive('A').find((node) => node.name === name)
const statusOf = (w: World, name: string) => (nodeNamed(w, name)?.preview as { status?: string } | null | undefined)?.status ?? null
const patches = (w: World) => w.service.log.filter((request) => request.method === 'PATCH' && request.path.endsWith('/preview'))

/** The files page of A listing `rows`, with its backfill. */
function filesPage(w: World, rows: DriveNode[]) {
  const listed = shallowRef<FileNode[]>([])
  effectScope().run(() =>
    useFilesPreviewGeneration(
      storedCopyPreviews(w.session.api, w.transfer, () => w.session.accountSession.value),
      listed,
      async () => true,
      createFeedback({ toasts: { add: () => '', close: () => {} } }),
    ),
  )
  listed.value = rows as unknown as FileNode[]
}

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
})
afterEach(() => {
  vi.restoreAllMocks()
  resetErrorReporter()
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe("an upload's previews", () => {
  it('are made from the stored copy when the local file is gone before their turn', async () => {
    const w = await world()
    const decodes = decoder()
    const disk = files(w)
    disk.put('/home/a/shot.png', png(4000, 3000, 300))
    const claim = w.service.hold('POST', /\/preview\/lease$/)
    void w.upload(selectionOf(w.native, '/home/a/shot.png'))
    await claim.arrived
    disk.local.delete('/home/a/shot.png')
    claim.release()
    await vi.waitFor(() => expect(statusOf(w, 'shot.png')).toBe('ready'))
    expect(disk.copies()).toBe(1)
    expect(decodes.map((decode) => decode.bytes)).toEqual([300, 300])
  })

  it.each([
    ['to another size before their turn', 500, 'before'],
    ['to the same size before their turn', 300, 'before'],
    ['to the same size while it is read', 300, 'during'],
  ] as const)('are made from the stored bytes, never from a local file edited after the upload (%s)', async (_edit, size, when) => {
    const w = await world()
    const decodes = decoder()
    const disk = files(w)
    disk.put('/home/a/edit.png', png(4000, 3000, 300))
    const claim = w.service.hold('POST', /\/preview\/lease$/)
    void w.upload(selectionOf(w.native, '/home/a/edit.png'))
    await claim.arrived
    if (when === 'before') disk.edit('/home/a/edit.png', png(200, 100, size))
    else disk.editWhileRead('/home/a/edit.png', png(200, 100, size))
    claim.release()
    await vi.waitFor(() => expect(statusOf(w, 'edit.png')).toBe('ready'))
    expect(disk.copies()).toBe(1)
    expect(decodes.every((decode) => decode.bytes === 300)).toBe(true)
    expect((nodeNamed(w, 'edit.png')!.preview as { preview: { width: number } }).preview.width).toBe(400)
  })

  it('after one refused PUT leave no record, and the backfill makes them from the stored copy', async () => {
    const w = await world()
    decoder()
    const disk = files(w)
    disk.put('/home/a/once.png', png(300, 200))
    const put = w.native.hold('put_object_bytes')
    void w.upload(selectionOf(w.native, '/home/a/once.png'))
    await put.arrived
    put.fail('服务端返回错误 503：预览对象上传失败')
    await vi.waitFor(() => expect(w.service.previewLeaseHeld(nodeNamed(w, 'once.png')!.id)).toBe(false))
    expect(patches(w)).toEqual([])
    expect(statusOf(w, 'once.png')).toBeNull()

    filesPage(w, w.service.drive('A'))
    await vi.waitFor(() => expect(statusOf(w, 'once.png')).toBe('ready'))
    expect(disk.copies()).toBe(1)
  })

  it('wait for a PUT that never answers only until its limit: the next picture is made then', async () => {
    const w = await world()
    decoder()
    const disk = files(w)
    disk.put('/home/a/first.png', png(300, 200))
    disk.put('/home/a/second.png', png(300, 200))
    const put = w.native.hold('put_object_bytes')
    void w.upload(selectionOf(w.native, '/home/a/first.png', '/home/a/second.png'))
    await put.arrived
    await wait(transferLimitMs(5) - 1)
    expect(statusOf(w, 'second.png')).toBeNull()
    await wait(1)
    await vi.waitFor(() => expect(statusOf(w, 'second.png')).toBe('ready'))
    // The first is left for the backfill; nothing was reported of a request that went unanswered.
    expect(statusOf(w, 'first.png')).toBeNull()
    expect(w.service.reports.filter((report) => String(report.source).startsWith('preview'))).toEqual([])
  })
})

describe("the files page's backfill", () => {
  it('never overwrites the good record the service holds with a failure from a stale row', async () => {
    const w = await world()
    decoder()
    const disk = files(w)
    const good = { v: 1, status: 'ready', list: { key: 'p/k/list', width: 96, height: 96 }, preview: { key: 'p/k/preview', width: 300, height: 200 } }
    const node = w.service.addNode({ owner: 'A', name: 'kept.png', type: 'FILE', parentId: null, mimeType: 'image/png', size: '40', preview: good })
    // The stored copy does not decode: content that cannot be previewed.
    disk.stored.set('kept.png', new Uint8Array(40))
    filesPage(w, [{ ...node, preview: null }])
    await vi.waitFor(() => expect(disk.copies()).toBe(1))
    await vi.waitFor(() => expect(w.service.previewLeaseHeld(node.id)).toBe(false))
    expect(patches(w)).toEqual([])
    expect(nodeNamed(w, 'kept.png')!.preview).toEqual(good)
  })
})
