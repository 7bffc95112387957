import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { markTransferActivity, recordTransferSpeed } from '../src/connectivity'
import { installI18n } from '../src/i18n'
import { reportError } from '../src/telemetry/reporter'
import { createDesktopTransfer, type TransferApi } from '../src/transfer/desktop'
import { downloadList, runDesktopDownload } from '../src/transfer/downloads'
import { deferred, flushPromises, installScriptedBridge } from './support/scriptedBridge'

vi.mock('../src/telemetry/reporter', async (original) => ({ ...(await original<object>()), reportError: vi.fn() }))
vi.mock('../src/connectivity', async (original) => ({
  ...(await original<object>()),
  markTransferActivity: vi.fn(),
  recordTransferSpeed: vi.fn(),
}))

let bridge: ReturnType<typeof installScriptedBridge>
let urls = 0

function fakeApi(): TransferApi {
  return {
    uploads: {} as TransferApi['uploads'],
    files: { downloadUrl: vi.fn(async (id: string) => ({ url: `https://storage.test/${id}?v=${++urls}` })) },
  }
}

beforeAll(() => {
  installI18n('zh-CN')
})
beforeEach(() => {
  urls = 0
  bridge = installScriptedBridge().on('finish_download', () => null)
  vi.mocked(reportError).mockClear()
  vi.mocked(markTransferActivity).mockClear()
  vi.mocked(recordTransferSpeed).mockClear()
  downloadList.tasks.splice(0)
})
afterEach(() => {
  bridge.remove()
  vi.useRealTimers()
})

async function settle() {
  for (let i = 0; i < 20; i++) await flushPromises()
}

describe('adapter download', () => {
  it('does nothing more when the save dialog is cancelled', async () => {
    bridge.on('plugin:dialog|save', () => null)
    const api = fakeApi()
    await createDesktopTransfer(api).download({ id: 'n1', name: 'report.pdf', size: '10' })
    expect(bridge.argsOf('plugin:dialog|save')).toEqual([{ defaultPath: 'report.pdf', title: '保存到' }])
    expect(api.files.downloadUrl).not.toHaveBeenCalled()
    expect(downloadList.tasks).toHaveLength(0)
  })

  it('resolves once the download started; progress lands in the list; finish_download ends it', async () => {
    const file = deferred<null>()
    bridge.on('plugin:dialog|save', () => '/home/u/report.pdf').on('download_file', () => file.promise)
    await createDesktopTransfer(fakeApi()).download({ id: 'n1', name: 'report.pdf', size: '1000' })
    await settle()
    const [args] = bridge.argsOf('download_file') as Array<{ url: string; dest: string; taskId: string }>
    expect(args).toEqual({ url: 'https://storage.test/n1?v=1', dest: '/home/u/report.pdf', taskId: expect.any(String) })
    expect(downloadList.tasks).toEqual([expect.objectContaining({ id: args!.taskId, name: 'report.pdf', size: 1000, status: 'active', downloaded: 0 })])
    expect(markTransferActivity).toHaveBeenCalledWith(1)

    bridge.emit('download-progress', { taskId: args!.taskId, downloaded: 400, total: 1000 })
    bridge.emit('download-progress', { taskId: 'someone-else', downloaded: 1, total: 1 })
    expect(downloadList.tasks[0]!.downloaded).toBe(400)

    file.resolve(null)
    await settle()
    expect(downloadList.tasks[0]!.status).toBe('done')
    expect(recordTransferSpeed).toHaveBeenCalledWith('download', 1000, expect.any(Number), 'https://storage.test/n1?v=1')
    expect(bridge.commands('download_file', 'finish_download')).toEqual(['download_file', 'finish_download'])
    expect(markTransferActivity).toHaveBeenLastCalledWith(-1)
  })

  it('rejects when the first download URL cannot be had', async () => {
    bridge.on('plugin:dialog|save', () => '/d/x')
    const api = fakeApi()
    vi.mocked(api.files.downloadUrl).mockRejectedValue(new Error('404'))
    await expect(createDesktopTransfer(api).download({ id: 'n1', name: 'x' })).rejects.toThrow('404')
    expect(bridge.commands()).not.toContain('download_file')
  })
})

describe('runDesktopDownload', () => {
  const start = (refreshUrl = vi.fn(async () => `https://storage.test/fresh-${++urls}`)) => ({
    refreshUrl,
    run: runDesktopDownload({ name: 'a.bin', size: 10, url: 'https://storage.test/first', dest: '/d/a.bin', refreshUrl }),
  })

  it('fetches a fresh URL on DOWNLOAD_URL_EXPIRED, at most three times', async () => {
    bridge.on('download_file', () => {
      throw 'DOWNLOAD_URL_EXPIRED'
    })
    const { run, refreshUrl } = start()
    await run
    expect(refreshUrl).toHaveBeenCalledTimes(3)
    expect((bridge.argsOf('download_file') as Array<{ url: string }>).map((a) => a.url)).toEqual([
      'https://storage.test/first',
      'https://storage.test/fresh-1',
      'https://storage.test/fresh-2',
      'https://storage.test/fresh-3',
    ])
    expect(downloadList.tasks[0]).toMatchObject({ status: 'failed', error: 'DOWNLOAD_URL_EXPIRED' })
    expect(bridge.commands().at(-1)).toBe('finish_download')
  })

  it('drops a cancelled download at once and reports nothing', async () => {
    const file = deferred<null>()
    bridge.on('download_file', () => file.promise).on('cancel_download', () => null)
    const { run } = start()
    await settle()
    downloadList.tasks[0]!.cancel()
    const { taskId } = bridge.argsOf('download_file')[0] as { taskId: string }
    expect(bridge.argsOf('cancel_download')).toEqual([{ taskId }])
    file.reject('DOWNLOAD_CANCELLED')
    await run
    expect(downloadList.tasks).toHaveLength(0)
    expect(reportError).not.toHaveBeenCalled()
    expect(bridge.argsOf('finish_download')).toEqual([{ taskId }])
  })

  it('reports another failure and keeps the entry failed for 8 s; a finished one stays 3 s', async () => {
    vi.useFakeTimers()
    bridge.on('download_file', () => {
      throw '服务端返回错误 500：下载失败'
    })
    await start().run
    expect(downloadList.tasks[0]).toMatchObject({ status: 'failed', error: '服务端返回错误 500：下载失败', eta: null })
    const [error, options] = vi.mocked(reportError).mock.calls[0]!
    expect((error as Error).message).toBe('服务端返回错误 500：下载失败')
    expect(options).toEqual({ source: 'feature:download', path: 'r2://download', method: 'GET' })
    await vi.advanceTimersByTimeAsync(7999)
    expect(downloadList.tasks).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(downloadList.tasks).toHaveLength(0)

    bridge.on('download_file', () => null)
    await start().run
    await vi.advanceTimersByTimeAsync(2999)
    expect(downloadList.tasks).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(downloadList.tasks).toHaveLength(0)
  })

  it('works out speed and time left over the last samples once they span 0.2 s', () => {
    vi.useFakeTimers({ now: 0 })
    downloadList.add({ id: 'd1', name: 'x', size: null, cancel: () => {} })
    downloadList.pushProgress('d1', 0, 1000)
    vi.advanceTimersByTime(100)
    downloadList.pushProgress('d1', 100, 1000)
    expect(downloadList.tasks[0]).toMatchObject({ downloaded: 100, size: 1000, speed: 0, eta: null })
    vi.advanceTimersByTime(400)
    downloadList.pushProgress('d1', 500, 1000)
    // 500 bytes over 0.5 s: 1000 B/s, 500 bytes left.
    expect(downloadList.tasks[0]).toMatchObject({ speed: 1000, eta: 0.5 })
    for (let i = 0; i < 6; i++) {
      vi.advanceTimersByTime(100)
      downloadList.pushProgress('d1', 600 + i * 10, 1000)
    }
    // Only the last six samples count: 600 → 650 over 0.5 s.
    expect(downloadList.tasks[0]!.speed).toBeCloseTo(100)
    downloadList.pushProgress('missing', 1, 1)
  })
})
