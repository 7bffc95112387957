import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import TsConnectionBar from '../src/connectivity/TsConnectionBar.vue'
import { createConnectivityMonitor, type ConnectivityMonitor, type ProbeDriver } from '../src/connectivity'
import { cooldownText, latencyText, phasesText, speedText } from '../src/connectivity/display'
import type { ChannelReport } from '../src/connectivity/levels'
import { installI18n, translate } from '../src/i18n'

const T0 = Date.UTC(2025, 0, 1, 12, 0, 0)

const report = (over: Partial<ChannelReport>): ChannelReport => ({
  level: 'unknown',
  samples: 0,
  failRate: 0,
  medianMs: null,
  lastProbe: null,
  lastDownload: null,
  lastUpload: null,
  ...over,
})

describe('connection bar texts', () => {
  beforeEach(() => {
    installI18n('zh-CN')
  })
  const t = (key: string, params?: Record<string, unknown>) => translate(key, params)

  it.each([
    ['no probe and no samples', report({}), '—'],
    ['a failed last probe, whatever the median', report({ medianMs: 20, lastProbe: { at: 0, ok: false, latencyMs: 0, phases: null } }), '无法连接'],
    ['a successful probe over the median', report({ medianMs: 20, lastProbe: { at: 0, ok: true, latencyMs: 35, phases: null } }), '35 ms'],
    ['only the median', report({ medianMs: 999.6 }), '1000 ms'],
    ['one second or more in seconds', report({ lastProbe: { at: 0, ok: true, latencyMs: 1250, phases: null } }), '1.3 s'],
  ])('latency with %s: %s', (_name, r, text) => {
    expect(latencyText(r, t)).toBe(text)
  })

  it.each([
    [null, '—'],
    [{ at: 0, ok: false, bytesPerSec: null }, '—'],
    [{ at: 0, ok: true, bytesPerSec: 512_000 }, '500 KB/s'],
    [{ at: 0, ok: true, bytesPerSec: 1_048_575 }, '1024 KB/s'],
    [{ at: 0, ok: true, bytesPerSec: 1_048_576 }, '1.0 MB/s'],
    [{ at: 0, ok: true, bytesPerSec: 5_500_000 }, '5.2 MB/s'],
  ])('speed %o reads %s', (sample, text) => {
    expect(speedText(sample, t)).toBe(text)
  })

  it('lists the phases, or a dash without them', () => {
    expect(phasesText({ dnsMs: 1.2, tcpMs: 10, tlsMs: 20, ttfbMs: 31.6 }, t)).toBe('DNS 1ms · TCP 10ms · TLS 20ms · 首包 32ms')
    expect(phasesText(null, t)).toBe('—')
  })

  it('shows the cooldown in minutes and two-digit seconds', () => {
    expect(cooldownText(125, t)).toBe('2 分 05 秒后可再手动测试')
    expect(cooldownText(59, t)).toBe('0 分 59 秒后可再手动测试')
  })
})

describe('TsConnectionBar', () => {
  let wrapper: VueWrapper | undefined
  let monitor: ConnectivityMonitor | undefined
  let rttLatency = 30

  const driver: ProbeDriver = {
    rtt: () => Promise.resolve({ ok: true, latencyMs: rttLatency, phases: { dnsMs: 1, tcpMs: 2, tlsMs: 3, ttfbMs: 4 } }),
    download: (_url, maxBytes) => Promise.resolve({ ok: true, bytes: maxBytes, ms: 128 }),
    upload: (_url, bytes) => Promise.resolve({ ok: true, bytes, ms: 250 }),
  }
  const targets = {
    targets: [
      { id: 'upload-oss', rttUrl: 'https://up.example.test/p', uploadUrl: 'https://up.example.test/s' },
      { id: 'edge-7', rttUrl: 'https://edge.example.test/p', downloadUrl: 'https://edge.example.test/b' },
    ],
  }

  beforeEach(() => {
    vi.useFakeTimers({ now: T0 })
    localStorage.clear()
    rttLatency = 30
  })
  afterEach(() => {
    wrapper?.unmount()
    monitor?.stop()
    vi.useRealTimers()
  })

  async function mountBar() {
    monitor = createConnectivityMonitor()
    monitor.setTargetsLoader(() => Promise.resolve(targets))
    monitor.setProbeDriver(driver)
    monitor.setApiProbeUrl('https://api.example.test/v1/__connectivity_probe__')
    wrapper = mount(TsConnectionBar, { props: { monitor }, global: { plugins: [installI18n('zh-CN')] } })
    await flushPromises()
    return wrapper
  }

  /** The texts of the element's innermost parts, one blank between them (the bar spaces them with gaps). */
  const text = (selector: string) => {
    const leaves = [wrapper!.find(selector).element, ...wrapper!.find(selector).element.querySelectorAll('*')].filter((el) => el.children.length === 0)
    return leaves
      .map((el) => el.textContent!.trim())
      .filter(Boolean)
      .join(' ')
  }

  it('shows both channels, the countdown and the probe button', async () => {
    const w = await mountBar()
    expect(text('[data-channel="api"]')).toBe('云盘连接：待观测 · — · 失败率 0%')
    expect(text('[data-status]')).toBe('1s 后自动检测')

    await vi.advanceTimersByTimeAsync(1000)
    expect(text('[data-channel="api"]')).toBe('云盘连接：良好 · 30 ms · 失败率 0%')
    expect(text('[data-channel="file"]')).toBe('文件通道：良好 · 30 ms')
    expect(w.find('[data-channel="api"]').attributes('data-level')).toBe('good')
    expect(text('[data-status]')).toBe('60s 后自动检测')
    expect(text('[data-action="probe-now"]')).toBe('立即检测')
  })

  it('stops its clock while the window is hidden and shows the right countdown again once it is back', async () => {
    let visibility: DocumentVisibilityState = 'visible'
    const owned = Object.getOwnPropertyDescriptor(document, 'visibilityState')
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility })
    const setVisibility = async (state: DocumentVisibilityState) => {
      visibility = state
      document.dispatchEvent(new Event('visibilitychange'))
      await flushPromises()
    }
    try {
      await mountBar()
      await vi.advanceTimersByTimeAsync(1000)
      expect(text('[data-status]')).toBe('60s 后自动检测')
      const running = vi.getTimerCount()

      await setVisibility('hidden')
      expect(vi.getTimerCount()).toBe(running - 1)
      await vi.advanceTimersByTimeAsync(10_000)
      expect(text('[data-status]')).toBe('60s 后自动检测')
      // The checks themselves go on while hidden.
      await vi.advanceTimersByTimeAsync(50_000)
      expect(text('[data-status]')).toBe('60s 后自动检测')

      await vi.advanceTimersByTimeAsync(15_000)
      await setVisibility('visible')
      expect(text('[data-status]')).toBe('45s 后自动检测')
      expect(vi.getTimerCount()).toBe(running)
      await vi.advanceTimersByTimeAsync(1000)
      expect(text('[data-status]')).toBe('44s 后自动检测')
    } finally {
      if (owned) Object.defineProperty(document, 'visibilityState', owned)
      else delete (document as { visibilityState?: unknown }).visibilityState
    }
  })

  it('runs a manual check, then counts the cooldown down on its button from the moment it starts', async () => {
    const w = await mountBar()
    await vi.advanceTimersByTimeAsync(100)
    rttLatency = 500
    await w.find('[data-action="probe-now"]').trigger('click')
    await flushPromises()
    expect(text('[data-channel="api"]')).toBe('云盘连接：一般 · 500 ms · 失败率 0%')
    const button = () => w.find('[data-action="probe-now"]')
    expect(button().attributes('disabled')).toBeDefined()
    expect(button().text()).toBe('3 分 00 秒后可再手动测试')
    expect(text('[data-status]')).toBe('60s 后自动检测')
    await vi.advanceTimersByTimeAsync(120_000)
    expect(button().text()).toBe('1 分 00 秒后可再手动测试')
    await vi.advanceTimersByTimeAsync(59_999)
    expect(button().text()).toBe('0 分 01 秒后可再手动测试')
    await vi.advanceTimersByTimeAsync(1)
    expect(button().attributes('disabled')).toBeUndefined()
    expect(button().text()).toBe('立即检测')
  })

  it('opens the details: API phases, one line per target with speeds, and the transfer note', async () => {
    const w = await mountBar()
    await vi.advanceTimersByTimeAsync(100)
    expect(w.find('[data-connection-details]').exists()).toBe(false)
    await w.find('[data-action="toggle-details"]').trigger('click')
    expect(w.find('[data-action="toggle-details"]').text()).toBe('▲')
    expect(text('[data-detail="api"]')).toBe('云盘连接 30 ms · DNS 1ms · TCP 2ms · TLS 3ms · 首包 4ms')
    expect(text('[data-detail="upload-oss"]')).toBe('上传线路·OSS 良好 30 ms ↓ — ↑ 1.0 MB/s DNS 1ms · TCP 2ms · TLS 3ms · 首包 4ms')
    // An id the catalogue does not name is shown as it is.
    expect(text('[data-detail="edge-7"]')).toBe('edge-7 良好 30 ms ↓ 2.0 MB/s ↑ — DNS 1ms · TCP 2ms · TLS 3ms · 首包 4ms')
    expect(w.find('[data-transfer-busy]').exists()).toBe(false)
    monitor!.markTransferActivity(1)
    await flushPromises()
    expect(text('[data-transfer-busy]')).toBe('传输进行中，自动测速暂缓（不影响延迟检测）')
  })
})
