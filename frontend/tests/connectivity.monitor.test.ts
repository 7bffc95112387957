import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { classifyLevel, createConnectivityMonitor, upperMedian, type ConnectivityMonitor, type ProbeDriver, type RttResult, type ThroughputResult } from '../src/connectivity'
import { GATE_STORAGE_KEY } from '../src/connectivity/gate'
import type { ConnectivityTargetsAnswer } from '../src/api/api'

const T0 = Date.UTC(2025, 0, 1, 12, 0, 0)
const MIN = 60_000

const sample = (latencyMs: number, ok = true, at = T0) => ({ at, ok, latencyMs })

describe('classifyLevel', () => {
  it.each([
    ['no samples', 'unknown', []],
    ['two of four failed, however fast', 'poor', [sample(10), sample(10), sample(0, false), sample(0, false)]],
    ['median 400 ms of 100, 200, 400, 900', 'fair', [sample(100), sample(200), sample(400), sample(900)]],
    ['fast and no failure', 'good', [sample(40), sample(60), sample(80)]],
    ['one failure in ten (rate 0.1 is not above 0.1)', 'good', [...Array(9).fill(sample(50)), sample(0, false)]],
    ['two failures in ten', 'fair', [...Array(8).fill(sample(50)), sample(0, false), sample(0, false)]],
    ['median exactly 300 ms', 'good', [sample(300)]],
    ['median 301 ms', 'fair', [sample(301)]],
    ['median exactly 800 ms', 'fair', [sample(800)]],
    ['median 801 ms', 'poor', [sample(801)]],
    ['every sample failed (infinite median)', 'poor', [sample(0, false)]],
    ['only samples older than 10 min', 'unknown', [sample(50, false, T0 - 11 * MIN)]],
  ])('%s → %s', (_name, level, samples) => {
    expect(classifyLevel(samples, T0)).toBe(level)
  })

  it('takes the upper median', () => {
    expect(upperMedian([900, 100, 400, 200])).toBe(400)
    expect(upperMedian([3, 1, 2])).toBe(2)
    expect(upperMedian([])).toBeNull()
  })
})

type Script = {
  rtt?: (url: string) => Promise<RttResult>
  download?: (url: string, maxBytes: number) => Promise<ThroughputResult>
  upload?: (url: string, bytes: number) => Promise<ThroughputResult>
}

/** A driver that records its calls; by default every probe succeeds at once. */
function scriptedDriver(script: Script = {}) {
  const calls: string[] = []
  const driver: ProbeDriver = {
    rtt(url) {
      calls.push(`rtt ${url}`)
      return script.rtt ? script.rtt(url) : Promise.resolve({ ok: true, latencyMs: 42.4, phases: { dnsMs: 1, tcpMs: 2, tlsMs: 3, ttfbMs: 4 } })
    },
    download(url, maxBytes) {
      calls.push(`download ${url} ${maxBytes}`)
      return script.download ? script.download(url, maxBytes) : Promise.resolve({ ok: true, bytes: maxBytes, ms: 250 })
    },
    upload(url, bytes) {
      calls.push(`upload ${url} ${bytes}`)
      return script.upload ? script.upload(url, bytes) : Promise.resolve({ ok: true, bytes, ms: 500 })
    },
  }
  return { driver, calls }
}

const TARGETS: ConnectivityTargetsAnswer = {
  targets: [
    { id: 'upload', rttUrl: 'https://up.example.test/ping', uploadUrl: 'https://up.example.test/sink' },
    { id: 'download', rttUrl: 'https://down.example.test/ping', downloadUrl: 'https://down.example.test/blob' },
  ],
  presignExpiresIn: 3600,
}

let monitor: ConnectivityMonitor | undefined

function start(options: { driver?: ProbeDriver; targets?: () => Promise<ConnectivityTargetsAnswer>; api?: string } = {}) {
  monitor = createConnectivityMonitor()
  if (options.targets) monitor.setTargetsLoader(options.targets)
  if (options.driver) monitor.setProbeDriver(options.driver)
  if (options.api !== undefined) monitor.setApiProbeUrl(options.api)
  return monitor
}

function gate(): Record<string, unknown> {
  return JSON.parse(localStorage.getItem(GATE_STORAGE_KEY) ?? '{}')
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 })
  localStorage.clear()
})

afterEach(() => {
  monitor?.stop()
  monitor = undefined
  vi.useRealTimers()
})

describe('samples and reports', () => {
  it('keeps the stored level when samples age out, until a new sample arrives', async () => {
    const m = start()
    m.recordApiSample(true, 900)
    m.recordApiSample(true, 950)
    expect(m.api).toMatchObject({ level: 'poor', samples: 2, failRate: 0, medianMs: 950 })

    await vi.advanceTimersByTimeAsync(11 * MIN)
    m.markTransferActivity(0)
    m.recordTransferSpeed('download', 1, 1, 'https://elsewhere.test/x') // moves the change counter
    expect(m.api).toMatchObject({ level: 'poor', samples: 0, medianMs: null, failRate: 0 })

    m.recordApiSample(true, 20)
    expect(m.api).toMatchObject({ level: 'good', samples: 1, medianMs: 20 })
  })

  it('keeps 60 latency samples per channel and 20 speed samples per direction', () => {
    const m = start()
    for (let i = 0; i < 70; i++) m.recordApiSample(i >= 10, 10)
    // The ten failed samples were the oldest and are gone.
    expect(m.api).toMatchObject({ samples: 60, failRate: 0 })
    for (let i = 1; i <= 25; i++) m.recordTransferSpeed('upload', i * 1000, 1000, 'https://elsewhere.test/part')
    expect(m.file.lastUpload?.bytesPerSec).toBe(25_000)
  })

  it('files transfer speeds under the target whose origin matches, others only in the aggregate', async () => {
    const { driver } = scriptedDriver()
    const m = start({ driver, targets: () => Promise.resolve(TARGETS) })
    await vi.advanceTimersByTimeAsync(50)

    m.recordTransferSpeed('download', 3_000_000, 1500, 'https://down.example.test/objects/a?X-Sig=1')
    const download = m.fileTargets.find((t) => t.id === 'download')!.report
    expect(download.lastDownload).toMatchObject({ ok: true, bytesPerSec: 2_000_000 })

    await vi.advanceTimersByTimeAsync(1)
    m.recordTransferSpeed('upload', 1000, 3, 'https://cdn.unknown.test/part/1')
    expect(m.fileTargets.map((t) => t.report.lastUpload?.bytesPerSec)).not.toContain(333_333)
    expect(m.file.lastUpload).toMatchObject({ ok: true, bytesPerSec: 333_333 })
  })

  it.each([
    ['no bytes', 0, 10, 'https://a.test/x'],
    ['no time', 10, 0, 'https://a.test/x'],
    ['negative bytes', -5, 10, 'https://a.test/x'],
    ['an address that does not parse', 10, 10, 'not a url'],
  ])('ignores a transfer speed with %s', (_name, bytes, ms, url) => {
    const m = start()
    m.recordTransferSpeed('download', bytes, ms, url)
    expect(m.file.lastDownload).toBeNull()
  })

  it('counts running transfers and never below zero', () => {
    const m = start()
    m.markTransferActivity(-1)
    expect(m.transferBusy).toBe(false)
    m.markTransferActivity(1)
    m.markTransferActivity(1)
    m.markTransferActivity(-1)
    expect(m.transferBusy).toBe(true)
    m.markTransferActivity(-1)
    expect(m.transferBusy).toBe(false)
  })
})

describe('probe rounds', () => {
  it('runs the first round 50 ms after start on a page that never probed, then every 60 s', async () => {
    const { driver, calls } = scriptedDriver()
    const m = start({ driver, api: 'https://api.example.test/v1/__connectivity_probe__' })
    expect(m.nextProbeAt).toBe(T0 + 50)
    await vi.advanceTimersByTimeAsync(49)
    expect(calls).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toEqual(['rtt https://api.example.test/v1/__connectivity_probe__'])
    expect(gate().lastRoundAt).toBe(T0 + 50)
    expect(m.nextProbeAt).toBe(T0 + 50 + MIN)
    expect(m.api.lastProbe).toEqual({ at: T0 + 50, ok: true, latencyMs: 42, phases: { dnsMs: 1, tcpMs: 2, tlsMs: 3, ttfbMs: 4 } })

    await vi.advanceTimersByTimeAsync(MIN)
    expect(calls).toHaveLength(2)
  })

  it('after a reload 20 s after the last round, waits about 40 s for the first one', async () => {
    localStorage.setItem(GATE_STORAGE_KEY, JSON.stringify({ lastRoundAt: T0 - 20_000 }))
    const { driver, calls } = scriptedDriver()
    const m = start({ driver, api: 'https://api.example.test/probe' })
    expect(m.nextProbeAt).toBe(T0 + 40_000)
    await vi.advanceTimersByTimeAsync(39_999)
    expect(calls).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toHaveLength(1)
  })

  it.each([
    ['garbage', 'not json{'],
    ['a non-numeric time', JSON.stringify({ lastRoundAt: 'yesterday' })],
    ['a list', '[1,2]'],
  ])('treats a gate holding %s as never probed', (_name, stored) => {
    localStorage.setItem(GATE_STORAGE_KEY, stored)
    const m = start({ driver: scriptedDriver().driver })
    expect(m.nextProbeAt).toBe(T0 + 50)
  })

  it('skips an automatic round when another page probed less than 60 s ago', async () => {
    const { driver, calls } = scriptedDriver()
    start({ driver, api: 'https://api.example.test/probe' })
    localStorage.setItem(GATE_STORAGE_KEY, JSON.stringify({ lastRoundAt: T0 + 30 }))
    await vi.advanceTimersByTimeAsync(50)
    expect(calls).toEqual([])
    await vi.advanceTimersByTimeAsync(MIN)
    expect(calls).toHaveLength(1)
  })

  it('keeps later setters from moving a pending first round', () => {
    localStorage.setItem(GATE_STORAGE_KEY, JSON.stringify({ lastRoundAt: T0 - 50_000 }))
    const m = start({ driver: scriptedDriver().driver })
    vi.setSystemTime(T0 + 5000)
    m.setApiProbeUrl('https://api.example.test/probe')
    m.setTargetsLoader(() => Promise.resolve(TARGETS))
    expect(m.nextProbeAt).toBe(T0 + 10_000)
  })

  it('probes latency in parallel, then speeds target after target', async () => {
    const { driver, calls } = scriptedDriver()
    const m = start({ driver, targets: () => Promise.resolve(TARGETS), api: 'https://api.example.test/probe' })
    await vi.advanceTimersByTimeAsync(50)
    expect(calls).toEqual([
      'rtt https://api.example.test/probe',
      'rtt https://up.example.test/ping',
      'rtt https://down.example.test/ping',
      'upload https://up.example.test/sink 262144',
      'download https://down.example.test/blob 262144',
    ])
    expect(m.probing).toBe(false)
    const byId = Object.fromEntries(m.fileTargets.map((t) => [t.id, t.report]))
    expect(byId.upload.lastUpload).toMatchObject({ ok: true, bytesPerSec: 524_288 })
    expect(byId.download.lastDownload).toMatchObject({ ok: true, bytesPerSec: 1_048_576 })
    expect(m.file).toMatchObject({ level: 'good', samples: 2 })
  })

  it('with a transfer running, an automatic round probes latency only; a manual one still measures speed', async () => {
    const { driver, calls } = scriptedDriver()
    const m = start({ driver, targets: () => Promise.resolve(TARGETS) })
    m.markTransferActivity(1)
    await vi.advanceTimersByTimeAsync(50)
    expect(calls.filter((c) => !c.startsWith('rtt'))).toEqual([])

    await m.probeNow()
    expect(calls.filter((c) => !c.startsWith('rtt'))).toHaveLength(2)
  })

  it('turns a probe that never answers into a failed sample after 8 s, and a hung speed probe after 30 s', async () => {
    const never = () => new Promise<never>(() => {})
    const { driver } = scriptedDriver({ rtt: never, download: never })
    const m = start({ driver, targets: () => Promise.resolve(TARGETS), api: 'https://api.example.test/probe' })
    await vi.advanceTimersByTimeAsync(50 + 7999)
    expect(m.probing).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(m.api.lastProbe).toEqual({ at: T0 + 8050, ok: false, latencyMs: 0, phases: null })
    expect(m.api).toMatchObject({ level: 'poor', failRate: 1 })

    // The upload target's speed probe answers at once; the download one hangs.
    await vi.advanceTimersByTimeAsync(29_999)
    expect(m.probing).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(m.probing).toBe(false)
    expect(m.fileTargets.find((t) => t.id === 'download')!.report.lastDownload).toEqual({ at: T0 + 8050 + 30_000, ok: false, bytesPerSec: null })
  })

  it('counts a rejected or failed probe as a failed sample', async () => {
    const { driver } = scriptedDriver({
      rtt: (url) => (url.includes('up.') ? Promise.reject(new Error('boom')) : Promise.resolve({ ok: false, latencyMs: 0, phases: null })),
      upload: () => Promise.resolve({ ok: false, bytes: 0, ms: 0 }),
    })
    const m = start({ driver, targets: () => Promise.resolve(TARGETS) })
    await vi.advanceTimersByTimeAsync(50)
    for (const { report } of m.fileTargets) expect(report).toMatchObject({ level: 'poor', lastProbe: { ok: false, latencyMs: 0, phases: null } })
    expect(m.fileTargets[0].report.lastUpload).toMatchObject({ ok: false, bytesPerSec: null })
  })

  it('without a driver only refreshes the targets', async () => {
    const loader = vi.fn(() => Promise.resolve(TARGETS))
    const m = start({ targets: loader })
    await vi.advanceTimersByTimeAsync(50)
    expect(loader).toHaveBeenCalledTimes(1)
    expect(m.fileTargets.map((t) => t.id)).toEqual(['upload', 'download'])
    expect(m.file.level).toBe('unknown')
  })
})

describe('targets', () => {
  it.each([
    [600, 300_000],
    [60, 60_000],
    [86_400, 1_800_000],
    [undefined, 1_800_000],
  ])('with presignExpiresIn %s fetches them again after %i ms', async (expiresIn, interval) => {
    const loader = vi.fn(() => Promise.resolve({ ...TARGETS, presignExpiresIn: expiresIn }))
    start({ targets: loader })
    await vi.advanceTimersByTimeAsync(50)
    expect(loader).toHaveBeenCalledTimes(1)
    // Rounds come every 60 s; the fetch repeats at the first round at or after the interval.
    await vi.advanceTimersByTimeAsync(interval - MIN)
    expect(loader).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(MIN)
    expect(loader).toHaveBeenCalledTimes(2)
  })

  it('keeps the channels of ids still offered, drops the others, and keeps old targets when a fetch fails', async () => {
    const answers: Array<ConnectivityTargetsAnswer | Error> = [
      { targets: [TARGETS.targets[0], TARGETS.targets[1]], presignExpiresIn: 360 },
      {
        targets: [
          { id: 'download', rttUrl: 'https://down2.example.test/ping' },
          { id: 'share', rttUrl: 'https://share.example.test/ping' },
        ],
        presignExpiresIn: 360,
      },
      new Error('offline'),
    ]
    const loader = vi.fn(() => {
      const next = answers.shift()!
      return next instanceof Error ? Promise.reject(next) : Promise.resolve(next)
    })
    const { driver, calls } = scriptedDriver()
    const m = start({ driver, targets: loader })
    await vi.advanceTimersByTimeAsync(50)

    await vi.advanceTimersByTimeAsync(MIN)
    expect(m.fileTargets.map((t) => t.id)).toEqual(['download', 'share'])
    const download = m.fileTargets.find((t) => t.id === 'download')!.report
    // Its samples and speeds stay; its new addresses are probed, and it offers no download any more.
    expect(download.samples).toBe(2)
    expect(download.lastDownload).toMatchObject({ ok: true, bytesPerSec: 1_048_576 })
    expect(calls).toContain('rtt https://down2.example.test/ping')
    expect(calls.filter((c) => c.startsWith('download'))).toHaveLength(1)

    await vi.advanceTimersByTimeAsync(MIN)
    expect(loader).toHaveBeenCalledTimes(3)
    expect(m.fileTargets.map((t) => t.id)).toEqual(['download', 'share'])
  })
})

describe('manual rounds', () => {
  it('refuses a second manual round within 180 s, also after a reload, and shows the cooldown', async () => {
    const { driver, calls } = scriptedDriver()
    let m = start({ driver, api: 'https://api.example.test/probe' })
    await vi.advanceTimersByTimeAsync(50)
    expect(calls).toHaveLength(1)

    await m.probeNow()
    expect(calls).toHaveLength(2)
    expect(m.manualCooldownUntil).toBe(T0 + 50 + 180_000)
    expect(m.nextProbeAt).toBe(T0 + 50 + MIN)
    expect(gate()).toEqual({ lastRoundAt: T0 + 50, manualCooldownUntil: T0 + 50 + 180_000 })

    await vi.advanceTimersByTimeAsync(MIN - 1) // the automatic round is due 60 s after the manual one
    m.stop()
    m = start({ driver, api: 'https://api.example.test/probe' }) // a reload
    expect(m.manualCooldownUntil).toBe(T0 + 50 + 180_000)
    const before = calls.length
    await m.probeNow()
    expect(calls).toHaveLength(before)
    expect(m.manualCooldownUntil).toBe(T0 + 50 + 180_000)

    vi.setSystemTime(T0 + 50 + 180_000)
    await m.probeNow()
    expect(calls).toHaveLength(before + 1)
  })

  it('cancels the pending automatic round and schedules the next 60 s after the manual one', async () => {
    localStorage.setItem(GATE_STORAGE_KEY, JSON.stringify({ lastRoundAt: T0 - 30_000 }))
    const { driver, calls } = scriptedDriver()
    const m = start({ driver, api: 'https://api.example.test/probe' })
    expect(m.nextProbeAt).toBe(T0 + 30_000)
    await vi.advanceTimersByTimeAsync(10_000)
    await m.probeNow()
    expect(calls).toHaveLength(1)
    expect(m.nextProbeAt).toBe(T0 + 10_000 + MIN)
    await vi.advanceTimersByTimeAsync(MIN - 1)
    expect(calls).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toHaveLength(2)
  })

  it('does nothing while a round runs', async () => {
    let answer: (value: RttResult) => void = () => {}
    const { driver, calls } = scriptedDriver({ rtt: () => new Promise((resolve) => (answer = resolve)) })
    const m = start({ driver, api: 'https://api.example.test/probe' })
    await vi.advanceTimersByTimeAsync(50)
    expect(m.probing).toBe(true)
    await m.probeNow()
    expect(calls).toHaveLength(1)
    expect(m.manualCooldownUntil).toBeNull()
    answer({ ok: true, latencyMs: 5, phases: null })
    await vi.advanceTimersByTimeAsync(0)
    expect(m.probing).toBe(false)
  })
})
