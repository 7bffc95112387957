import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import { ApiError } from '../src/api'
import { toastManager } from '../src/components/toast'
import { installI18n, translate } from '../src/i18n'
import { SESSION_KEY } from '../src/session'
import { reportError } from '../src/telemetry/reporter'
import { downloadList } from '../src/transfer/downloads'
import { downloadPercent, downloadStatusText, etaText, panelKeyframes, springCurve, uploadPhaseText, uploadStatusText } from '../src/transfer/panel'
import TsTransferPanel from '../src/transfer/TsTransferPanel.vue'
import { createUploadQueue, type UploadQueue } from '../src/uploads'
import { deferred } from './support/scriptedBridge'
import { DIGEST, fakeTransfer, instantService, item, settle } from './support/uploadFakes'

vi.mock('../src/telemetry/reporter', async (original) => ({ ...(await original<object>()), reportError: vi.fn() }))

const t = (key: string, params?: Record<string, unknown>) => translate(key, params)

beforeAll(() => {
  installI18n('zh-CN')
})

describe('texts', () => {
  const task = (phase: string, extra = {}) => ({ phase, percent: 42, retryAttempt: 0, retryDelayMs: 0, ...extra })
  it.each([
    [task('uploading'), '42%', '上传中'],
    [task('retrying', { retryAttempt: 2, retryDelayMs: 1200 }), '网络波动，第 2 次重试（2 秒后）', '网络波动，第 2 次重试（2 秒后）'],
    [task('retrying', { retryAttempt: 1, retryDelayMs: 0 }), '网络波动，第 1 次重试（1 秒后）', '网络波动，第 1 次重试（1 秒后）'],
    [task('queued'), '等待上传', '等待上传'],
    [task('failed'), '上传失败', '上传失败'],
  ])('upload %o reads %s', (state, status, phase) => {
    expect(uploadStatusText(state, t)).toBe(status)
    expect(uploadPhaseText(state, t)).toBe(phase)
  })

  it.each([
    [30.2, '剩余 31 秒'],
    [0.1, '剩余 1 秒'],
    [59.5, '剩余 60 秒'],
    [60, '剩余 1 分钟'],
    [61, '剩余 2 分钟'],
  ])('a remaining time of %s s reads %s', (eta, text) => {
    expect(etaText(eta, t)).toBe(text)
  })

  const entry = (fields: object) => ({ status: 'active' as const, downloaded: 0, size: null, speed: 0, eta: null, error: undefined, ...fields })
  it.each([
    ['done', entry({ status: 'done' }), '已完成', 100],
    ['failed with a text', entry({ status: 'failed', error: '服务端返回错误 404：下载失败' }), '下载失败：服务端返回错误 404：下载失败', 0],
    ['failed without one', entry({ status: 'failed' }), '下载失败', 0],
    ['just started', entry({ size: 1000 }), '0%', 0],
    ['running', entry({ size: 1000, downloaded: 999, speed: 1536, eta: 30.2 }), '1.5 KB/s · 剩余 31 秒 · 99%', 99],
    ['of unknown size', entry({ downloaded: 5000, speed: 100 }), '100 B/s · 0%', 0],
    ['past its announced size', entry({ size: 10, downloaded: 20 }), '100%', 100],
  ])('a download %s', (_name, state, text, percent) => {
    expect(downloadStatusText(state, t)).toBe(text)
    expect(downloadPercent(state)).toBe(percent)
  })
})

describe('spring', () => {
  it('starts at rest, overshoots a little with this damping and settles exactly at 1', () => {
    const { values, durationMs } = springCurve({ stiffness: 260, damping: 26 })
    expect(values[0]).toBe(0)
    expect(values.at(-1)).toBe(1)
    expect(Math.max(...values)).toBeGreaterThan(1)
    expect(Math.max(...values)).toBeLessThan(1.05)
    expect(durationMs).toBeGreaterThan(200)
    expect(durationMs).toBeLessThan(1000)
  })

  it('moves the panel from 16px lower at 97 % scale into place', () => {
    const { keyframes } = panelKeyframes()
    expect(keyframes[0]).toEqual({ transform: 'translateY(16.000px) scale(0.97000)', opacity: 0 })
    expect(keyframes.at(-1)).toEqual({ transform: 'translateY(0.000px) scale(1.00000)', opacity: 1 })
  })
})

/** The test document lays nothing out: the panel's body gets a height and each upload row its own. */
function layOutPanel(bodyHeight = 400, rowHeight = 44) {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.hasAttribute('data-transfer-body') ? bodyHeight : 0
  })
  vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.hasAttribute('data-upload-task') ? rowHeight : 0
  })
}

describe('TsTransferPanel', () => {
  let wrapper: VueWrapper | undefined
  let queue: UploadQueue
  const refreshQuota = vi.fn(async () => true)

  function mountPanel() {
    queue = createUploadQueue({ files: { createFolder: vi.fn() }, uploads: { abort: vi.fn(async () => undefined) } })
    wrapper = mount(TsTransferPanel, {
      global: { provide: { [SESSION_KEY as symbol]: { uploads: queue, refreshQuota } }, plugins: [installI18n('zh-CN')] },
      attachTo: document.body,
    })
    return wrapper
  }

  const panel = () => document.querySelector('[data-ts-transfer-panel]') as HTMLElement | null
  const q = (selector: string) => panel()?.querySelector(selector) as HTMLElement | null
  const all = (selector: string) => [...(panel()?.querySelectorAll(selector) ?? [])] as HTMLElement[]
  async function click(element: HTMLElement | null) {
    expect(element).not.toBeNull()
    element!.click()
    await flushPromises()
  }

  beforeEach(() => {
    layOutPanel()
    downloadList.tasks.splice(0)
    vi.spyOn(toastManager, 'add')
    refreshQuota.mockClear()
    vi.mocked(reportError).mockClear()
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = undefined
    document.body.innerHTML = ''
    vi.useRealTimers()
    vi.restoreAllMocks()
  })

  it('is there only while some upload or download is', async () => {
    mountPanel()
    await flushPromises()
    expect(panel()).toBeNull()
    const hold = deferred<string>()
    const { transfer } = fakeTransfer(instantService(), { sha256: vi.fn(() => hold.promise) })
    const done = queue.submit(transfer, { files: [item('a/b.txt')], directories: [] }, null)
    await settle()
    expect(q('[data-upload-task="a/b.txt"] [data-upload-status]')?.textContent?.trim()).toBe('正在校验文件')
    expect(q('h2')?.textContent).toBe('传输中心')
    hold.resolve(DIGEST)
    await done
    await settle()
    expect(panel()).toBeNull()
  })

  it('renders only the upload rows in view of 10,000 queued tasks, and shows a task wherever the list is scrolled to', async () => {
    mountPanel()
    const hold = deferred<string>()
    const { transfer } = fakeTransfer(instantService(), { sha256: vi.fn(() => hold.promise) })
    const names = Array.from({ length: 10_000 }, (_, n) => `big/file-${String(n).padStart(5, '0')}.bin`)
    const done = queue.submit(transfer, { files: names.map((name) => item(name)), directories: [] }, null)
    await settle()
    expect(q('[data-transfer-uploads] h3')?.textContent?.trim()).toBe('正在上传 10000 个文件')

    // A 400px body shows about eight 44px rows (with their 10px gaps); a few more are kept around them.
    const body = q('[data-transfer-body]')!
    const shown = () => all('[data-upload-task]')
    const first = shown()[0]!
    expect(first.dataset.uploadTask).toBe(names[0])
    expect(first.querySelector('[data-upload-status]')?.textContent?.trim()).toBe('正在校验文件')
    expect(first.querySelector('[aria-live="polite"]')?.textContent?.trim()).toBe('正在校验文件')
    expect(first.querySelector('[data-upload-action="cancel"]')?.getAttribute('aria-label')).toBe(`取消上传 ${names[0]}`)
    expect(first.querySelector('[role="progressbar"]')).not.toBeNull()
    expect(Number.parseFloat((q('[data-transfer-uploads] ul') as HTMLElement).style.height)).toBe(10_000 * 44 + 9_999 * 10)

    // Mounting a row costs this test document milliseconds: a spread of places and the very
    // last task here; the browser test of the panel scrolls through all of them.
    let most = 0
    for (const index of [...Array.from({ length: 73 }, (_, n) => n * 137), 9_999]) {
      body.scrollTop = index * 54
      body.dispatchEvent(new Event('scroll'))
      await nextTick()
      expect(shown().map((row) => row.dataset.uploadTask)).toContain(names[index])
      most = Math.max(most, shown().length)
    }
    expect(most).toBeGreaterThanOrEqual(8)
    expect(most).toBeLessThanOrEqual(20)

    queue.cancelAll()
    hold.resolve(DIGEST)
    expect(await done).toEqual({ succeeded: 0, cancelled: 10_000, failures: [] })
  })

  it('shows failed uploads with their error, retries them with toasts and a quota refresh, and dismisses them', async () => {
    mountPanel()
    const service = instantService()
    const ended = new ApiError(409, '原上传会话已结束，请重新上传', 'UPLOAD_INIT_SESSION_ENDED')
    service.init.mockRejectedValueOnce(ended).mockRejectedValueOnce(ended)
    const { transfer } = fakeTransfer(service)
    await queue.submit(transfer, { files: [item('one.txt'), item('two.txt')], directories: [] }, null)
    await flushPromises()
    expect(all('[data-upload-task]').map((row) => row.dataset.phase)).toEqual(['failed', 'failed'])
    expect(q('[data-upload-error]')?.textContent?.trim()).toBe('原上传会话已结束，请重新上传')
    expect(q('[data-upload-status]')?.textContent?.trim()).toBe('上传失败')
    expect(q('[data-transfer-retry-failed]')?.textContent?.trim()).toBe('重试失败项（2）')
    expect(q('[data-upload-action]')?.getAttribute('aria-label')).toBe('移除失败任务')

    service.init.mockRejectedValueOnce(new ApiError(409, '上传请求标识已用于其他内容，请重新上传', 'UPLOAD_INIT_ID_CONFLICT'))
    // The first retried file fails again, the second is stored.
    await click(q('[data-transfer-retry-failed]'))
    await settle()
    expect(toastManager.add).toHaveBeenCalledWith({ status: 'success', title: '已续传 1 个文件' })
    expect(toastManager.add).toHaveBeenCalledWith({ status: 'error', title: '1 个文件仍未上传成功，可稍后继续重试', description: '上传请求标识已用于其他内容，请重新上传' })
    expect(refreshQuota).toHaveBeenCalledTimes(1)
    expect(all('[data-upload-task]')).toHaveLength(1)

    await click(q('[data-upload-action="dismiss"]'))
    await settle()
    expect(panel()).toBeNull()
    expect(transfer.settleUpload).toHaveBeenLastCalledWith(expect.any(String), 'dismissed')
  })

  it('reports a retry that throws and tells the user', async () => {
    mountPanel()
    const service = instantService()
    service.init.mockRejectedValueOnce(new ApiError(400, 'bad', 'X'))
    const { transfer } = fakeTransfer(service)
    await queue.submit(transfer, { files: [item('a.txt')], directories: [] }, null)
    await flushPromises()
    const broken = new Error('queue broke')
    vi.spyOn(queue, 'retry').mockRejectedValueOnce(broken)
    await click(q('[data-upload-retry]'))
    expect(reportError).toHaveBeenCalledWith(broken, { source: 'feature:upload-retry-ui' })
    expect(toastManager.add).toHaveBeenCalledWith({ status: 'error', title: '1 个文件仍未上传成功，可稍后继续重试', description: 'queue broke' })
  })

  it('asks before cancelling everything, then cancels every upload and active download', async () => {
    mountPanel()
    const hold = deferred<string>()
    const { transfer } = fakeTransfer(instantService(), { sha256: vi.fn(() => hold.promise) })
    const done = queue.submit(transfer, { files: [item('a.bin'), item('b.bin')], directories: [] }, null)
    const cancelDownload = vi.fn()
    downloadList.add({ id: 'd1', name: 'movie.mp4', size: 1000, cancel: cancelDownload })
    downloadList.add({ id: 'd2', name: 'old.zip', size: 10, cancel: vi.fn() })
    downloadList.settle('d2', 'done')
    await settle()

    await click(q('[data-transfer-collapse]'))
    expect(q('[data-transfer-summary]')?.textContent?.trim()).toBe('正在上传 2 个文件 · 下载中 2 个文件')
    await click(q('[data-transfer-collapse]'))

    await click(q('[data-transfer-cancel-all]'))
    expect(document.querySelector('[data-transfer-cancel-confirm]')?.textContent).toContain('取消全部上传与下载？')
    await click(document.querySelector('[data-transfer-cancel-no]'))
    expect(document.querySelector('[data-transfer-cancel-confirm]')).toBeNull()
    expect(cancelDownload).not.toHaveBeenCalled()

    await click(q('[data-transfer-cancel-all]'))
    await click(document.querySelector('[data-transfer-cancel-yes]'))
    expect(cancelDownload).toHaveBeenCalledTimes(1)
    expect(document.querySelector('[data-transfer-cancel-confirm]')).toBeNull()
    hold.resolve(DIGEST)
    expect(await done).toEqual({ succeeded: 0, cancelled: 2, failures: [] })
  })

  it('closes the bubble by itself once nothing can be cancelled', async () => {
    mountPanel()
    downloadList.add({ id: 'd1', name: 'movie.mp4', size: 1000, cancel: vi.fn() })
    await flushPromises()
    await click(q('[data-transfer-cancel-all]'))
    expect(document.querySelector('[data-transfer-cancel-confirm]')).not.toBeNull()
    downloadList.settle('d1', 'done')
    await flushPromises()
    expect(document.querySelector('[data-transfer-cancel-confirm]')).toBeNull()
    expect((q('[data-transfer-cancel-all]') as HTMLButtonElement).disabled).toBe(true)
  })

  it('shows downloads with speed, time left and percent, cancels one, and leaves 3 s after the last one finished', async () => {
    vi.useFakeTimers()
    mountPanel()
    const cancel = vi.fn()
    downloadList.add({ id: 'd1', name: 'movie.mp4', size: 10_000, cancel })
    downloadList.pushProgress('d1', 0, 10_000)
    vi.advanceTimersByTime(500)
    downloadList.pushProgress('d1', 1000, 10_000)
    await vi.advanceTimersByTimeAsync(0)
    const row = () => q('[data-download="movie.mp4"]')
    expect(row()?.querySelector('[data-download-status]')?.textContent?.trim()).toBe('2.0 KB/s · 剩余 5 秒 · 10%')
    expect(row()?.querySelector('[data-download-cancel]')?.getAttribute('aria-label')).toBe('取消下载 movie.mp4')
    ;(row()?.querySelector('[data-download-cancel]') as HTMLElement).click()
    expect(cancel).toHaveBeenCalledTimes(1)

    downloadList.settle('d1', 'done')
    await vi.advanceTimersByTimeAsync(0)
    expect(row()?.querySelector('[data-download-status]')?.textContent?.trim()).toBe('已完成')
    expect(row()?.querySelector('[data-download-cancel]')).toBeNull()
    await vi.advanceTimersByTimeAsync(2999)
    expect(panel()).not.toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(panel()).toBeNull()
  })
})
