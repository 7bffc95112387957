import { computed, shallowRef } from 'vue'
import type { ConnectivityTarget, ConnectivityTargetsAnswer } from '../api/api'
import { reportError } from '../telemetry/reporter'
import { readGate, writeGate } from './gate'
import {
  addLatencySample,
  addSpeedSample,
  channelReport,
  createChannel,
  createSpeedLists,
  fileAggregate,
  type ChannelReport,
  type ConnectivityChannel,
  type Direction,
  type ProbePhases,
  type SpeedLists,
} from './levels'

export const ROUND_INTERVAL_MS = 60_000
export const MANUAL_COOLDOWN_MS = 180_000
export const RTT_TIMEOUT_MS = 8_000
export const SPEED_TIMEOUT_MS = 30_000
export const SPEED_PROBE_BYTES = 262_144
export const FIRST_ROUND_MIN_DELAY_MS = 50
export const TARGETS_REFETCH_MIN_MS = 60_000
export const TARGETS_REFETCH_MAX_MS = 1_800_000
/** Targets are fetched again this long before their presigned addresses expire. */
const TARGETS_EXPIRY_MARGIN_MS = 300_000
const DEFAULT_PRESIGN_EXPIRES_SEC = 3600

export interface RttResult {
  ok: boolean
  latencyMs: number
  phases: ProbePhases | null
}

export interface ThroughputResult {
  ok: boolean
  bytes: number
  ms: number
}

export interface ProbeDriver {
  rtt(url: string): Promise<RttResult>
  download(url: string, maxBytes: number): Promise<ThroughputResult>
  upload(url: string, bytes: number): Promise<ThroughputResult>
}

export type TargetsLoader = () => Promise<ConnectivityTargetsAnswer>

export interface TargetReport {
  id: string
  report: ChannelReport
}

export interface ConnectivityMonitor {
  /** The API channel (its speed fields are always null). */
  readonly api: ChannelReport
  /** The file channel: all targets together. */
  readonly file: ChannelReport
  /** One report per target, in the targets' order. */
  readonly fileTargets: TargetReport[]
  readonly probing: boolean
  readonly nextProbeAt: number | null
  readonly manualCooldownUntil: number | null
  readonly transferBusy: boolean
  /** A manual round, at most once per 180 s. */
  probeNow(): Promise<void>
  setApiProbeUrl(url: string): void
  setProbeDriver(driver: ProbeDriver): void
  setTargetsLoader(loader: TargetsLoader): void
  recordApiSample(ok: boolean, latencyMs: number): void
  recordTransferSpeed(direction: Direction, bytes: number, ms: number, url: string): void
  markTransferActivity(delta: number): void
  /** Stops the round timer (tests; the page's own monitor lives as long as the page). */
  stop(): void
}

interface TargetState {
  target: ConnectivityTarget
  channel: ConnectivityChannel
  speeds: SpeedLists
}

type RoundKind = 'auto' | 'manual'

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value))
}

/** Races a driver call against a time limit; a driver that throws at once counts like one that rejects. */
function limited<T>(start: () => Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms)
  })
  return Promise.race([Promise.resolve().then(start), timeout]).finally(() => clearTimeout(timer))
}

function originOf(url: string | undefined): string | null {
  if (typeof url !== 'string') return null
  try {
    return new URL(url).origin
  } catch {
    return null
  }
}

/** The connectivity monitor; the page has one (`connectivityMonitor`), tests make their own. */
export function createConnectivityMonitor(): ConnectivityMonitor {
  const changes = shallowRef(0)
  const probing = shallowRef(false)
  const nextProbeAt = shallowRef<number | null>(null)
  const startGate = readGate()
  const manualCooldownUntil = shallowRef<number | null>(startGate.manualCooldownUntil > Date.now() ? startGate.manualCooldownUntil : null)
  const transfers = shallowRef(0)

  const apiChannel = createChannel()
  const generalSpeeds = createSpeedLists()
  let targets = new Map<string, TargetState>()
  let targetByOrigin = new Map<string, string>()
  let targetsFetchedAt: number | null = null
  let refetchIntervalMs = TARGETS_REFETCH_MAX_MS

  let apiProbeUrl: string | null = null
  let driver: ProbeDriver | null = null
  let loadTargets: TargetsLoader | null = null
  let roundTimer: ReturnType<typeof setTimeout> | null = null

  const changed = () => {
    changes.value++
  }

  const apiReport = computed(() => {
    void changes.value
    return channelReport(apiChannel, null, Date.now())
  })
  const targetReports = computed(() => {
    void changes.value
    const now = Date.now()
    return [...targets.values()].map((state) => ({ id: state.target.id, report: channelReport(state.channel, state.speeds, now) }))
  })
  const fileReport = computed(() => {
    void changes.value
    return fileAggregate([...targets.values()], generalSpeeds, Date.now())
  })

  function cancelTimer(): void {
    if (roundTimer !== null) clearTimeout(roundTimer)
    roundTimer = null
  }

  function armTimer(delay: number): void {
    nextProbeAt.value = Date.now() + delay
    roundTimer = setTimeout(() => {
      roundTimer = null
      void runRound('auto')
        .catch((error: unknown) => reportError(error, { source: 'feature:connectivity' }))
        .then(scheduleNext)
    }, delay)
  }

  /** The first round: at once for a page that never probed, else 60 s after the last round. */
  function scheduleFirst(): void {
    if (roundTimer !== null) return
    const { lastRoundAt } = readGate()
    const delay = lastRoundAt === 0 ? FIRST_ROUND_MIN_DELAY_MS : clamp(lastRoundAt + ROUND_INTERVAL_MS - Date.now(), FIRST_ROUND_MIN_DELAY_MS, ROUND_INTERVAL_MS)
    armTimer(delay)
  }

  function scheduleNext(): void {
    cancelTimer()
    armTimer(ROUND_INTERVAL_MS)
  }

  function installTargets(answer: ConnectivityTargetsAnswer): void {
    const next = new Map<string, TargetState>()
    for (const target of answer.targets) {
      if (!target || typeof target.id !== 'string' || next.has(target.id)) continue
      const kept = targets.get(target.id)
      next.set(target.id, {
        target: {
          id: target.id,
          rttUrl: typeof target.rttUrl === 'string' ? target.rttUrl : undefined,
          downloadUrl: typeof target.downloadUrl === 'string' ? target.downloadUrl : undefined,
          uploadUrl: typeof target.uploadUrl === 'string' ? target.uploadUrl : undefined,
        },
        channel: kept?.channel ?? createChannel(),
        speeds: kept?.speeds ?? createSpeedLists(),
      })
    }
    const origins = new Map<string, string>()
    for (const { target } of next.values()) {
      for (const url of [target.rttUrl, target.downloadUrl, target.uploadUrl]) {
        const origin = originOf(url)
        if (origin !== null && !origins.has(origin)) origins.set(origin, target.id)
      }
    }
    targets = next
    targetByOrigin = origins
    const expiresSec = typeof answer.presignExpiresIn === 'number' && Number.isFinite(answer.presignExpiresIn) ? answer.presignExpiresIn : DEFAULT_PRESIGN_EXPIRES_SEC
    refetchIntervalMs = clamp(expiresSec * 1000 - TARGETS_EXPIRY_MARGIN_MS, TARGETS_REFETCH_MIN_MS, TARGETS_REFETCH_MAX_MS)
    changed()
  }

  async function refreshTargets(): Promise<void> {
    if (!loadTargets) return
    const due = targets.size === 0 || targetsFetchedAt === null || Date.now() - targetsFetchedAt >= refetchIntervalMs
    if (!due) return
    try {
      const answer = await loadTargets()
      if (!answer || !Array.isArray(answer.targets)) return
      targetsFetchedAt = Date.now()
      installTargets(answer)
    } catch {
      // Signed out or offline: the old targets stay, the next round tries again.
    }
  }

  async function probeLatency(probe: ProbeDriver, url: string, channel: ConnectivityChannel): Promise<void> {
    try {
      const result = await limited(() => probe.rtt(url), RTT_TIMEOUT_MS, 'probe timeout')
      const at = Date.now()
      channel.lastProbe = { at, ok: result.ok, latencyMs: Math.round(result.latencyMs), phases: result.phases }
      addLatencySample(channel, { at, ok: result.ok, latencyMs: result.latencyMs })
    } catch {
      const at = Date.now()
      channel.lastProbe = { at, ok: false, latencyMs: 0, phases: null }
      addLatencySample(channel, { at, ok: false, latencyMs: 0 })
    }
    changed()
  }

  async function probeSpeed(start: () => Promise<ThroughputResult>, speeds: SpeedLists, direction: Direction): Promise<void> {
    try {
      const result = await limited(start, SPEED_TIMEOUT_MS, 'speed probe timeout')
      addSpeedSample(speeds, direction, {
        at: Date.now(),
        ok: result.ok,
        bytesPerSec: result.ok ? Math.round((result.bytes / Math.max(result.ms, 1)) * 1000) : null,
      })
    } catch {
      addSpeedSample(speeds, direction, { at: Date.now(), ok: false, bytesPerSec: null })
    }
    changed()
  }

  async function runRound(kind: RoundKind): Promise<void> {
    if (probing.value) return
    if (kind === 'auto' && Date.now() - readGate().lastRoundAt < ROUND_INTERVAL_MS) return
    probing.value = true
    writeGate({ lastRoundAt: Date.now() })
    try {
      await refreshTargets()
      const probe = driver
      if (!probe) return
      const round = [...targets.values()]
      const latency: Array<Promise<void>> = []
      if (apiProbeUrl !== null) latency.push(probeLatency(probe, apiProbeUrl, apiChannel))
      for (const state of round) {
        if (state.target.rttUrl) latency.push(probeLatency(probe, state.target.rttUrl, state.channel))
      }
      await Promise.all(latency)
      // Automatic speed probes would slow a running transfer and measure a loaded link.
      if (kind === 'auto' && transfers.value > 0) return
      for (const state of round) {
        const { downloadUrl, uploadUrl } = state.target
        if (downloadUrl) await probeSpeed(() => probe.download(downloadUrl, SPEED_PROBE_BYTES), state.speeds, 'download')
        if (uploadUrl) await probeSpeed(() => probe.upload(uploadUrl, SPEED_PROBE_BYTES), state.speeds, 'upload')
      }
    } finally {
      probing.value = false
    }
  }

  return {
    get api() {
      return apiReport.value
    },
    get file() {
      return fileReport.value
    },
    get fileTargets() {
      return targetReports.value
    },
    get probing() {
      return probing.value
    },
    get nextProbeAt() {
      return nextProbeAt.value
    },
    get manualCooldownUntil() {
      return manualCooldownUntil.value
    },
    get transferBusy() {
      return transfers.value > 0
    },

    async probeNow() {
      if (probing.value) return
      const now = Date.now()
      const cooldownEnd = Math.max(manualCooldownUntil.value ?? 0, readGate().manualCooldownUntil)
      if (now < cooldownEnd) {
        manualCooldownUntil.value = cooldownEnd
        return
      }
      manualCooldownUntil.value = now + MANUAL_COOLDOWN_MS
      writeGate({ manualCooldownUntil: now + MANUAL_COOLDOWN_MS })
      cancelTimer()
      nextProbeAt.value = null
      try {
        await runRound('manual')
      } finally {
        scheduleNext()
      }
    },

    setApiProbeUrl(url) {
      apiProbeUrl = url
      scheduleFirst()
    },
    setProbeDriver(next) {
      driver = next
      scheduleFirst()
    },
    setTargetsLoader(loader) {
      loadTargets = loader
      scheduleFirst()
    },

    recordApiSample(ok, latencyMs) {
      addLatencySample(apiChannel, { at: Date.now(), ok, latencyMs })
      changed()
    },

    recordTransferSpeed(direction, bytes, ms, url) {
      if (!(bytes > 0) || !(ms > 0)) return
      const origin = originOf(url)
      if (origin === null) return
      const id = targetByOrigin.get(origin)
      const speeds = (id !== undefined ? targets.get(id)?.speeds : undefined) ?? generalSpeeds
      addSpeedSample(speeds, direction, { at: Date.now(), ok: true, bytesPerSec: Math.round((bytes / ms) * 1000) })
      changed()
    },

    markTransferActivity(delta) {
      transfers.value = Math.max(0, transfers.value + delta)
    },

    stop() {
      cancelTimer()
      nextProbeAt.value = null
    },
  }
}
