// Samples, levels and reports of the connection channels: pure rules, no timers.

export type ConnectivityLevel = 'unknown' | 'good' | 'fair' | 'poor'

/** Higher is worse; the file aggregate shows the worst level of its targets. */
export const LEVEL_RANK: Record<ConnectivityLevel, number> = { unknown: 0, good: 1, fair: 2, poor: 3 }

/** Samples older than this take no part in a level or a report. */
export const SAMPLE_WINDOW_MS = 600_000
export const MAX_LATENCY_SAMPLES = 60
export const MAX_SPEED_SAMPLES = 20

export interface LatencySample {
  at: number
  ok: boolean
  latencyMs: number
}

export interface ProbePhases {
  dnsMs: number
  tcpMs: number
  tlsMs: number
  ttfbMs: number
}

export interface ProbeRecord {
  at: number
  ok: boolean
  /** Whole milliseconds. */
  latencyMs: number
  phases: ProbePhases | null
}

export interface SpeedSample {
  at: number
  ok: boolean
  /** Whole bytes per second; null for a failed probe. */
  bytesPerSec: number | null
}

export type Direction = 'download' | 'upload'

export interface SpeedLists {
  download: SpeedSample[]
  upload: SpeedSample[]
}

export interface ConnectivityChannel {
  samples: LatencySample[]
  level: ConnectivityLevel
  lastProbe: ProbeRecord | null
}

export interface ChannelReport {
  level: ConnectivityLevel
  /** Samples within the last 10 minutes. */
  samples: number
  failRate: number
  medianMs: number | null
  lastProbe: ProbeRecord | null
  lastDownload: SpeedSample | null
  lastUpload: SpeedSample | null
}

export function createChannel(): ConnectivityChannel {
  return { samples: [], level: 'unknown', lastProbe: null }
}

export function createSpeedLists(): SpeedLists {
  return { download: [], upload: [] }
}

function recent(samples: LatencySample[], now: number): LatencySample[] {
  return samples.filter((sample) => now - sample.at <= SAMPLE_WINDOW_MS)
}

/** The element at floor(n / 2) of the ascending list; null for an empty list. */
export function upperMedian(values: number[]): number | null {
  if (values.length === 0) return null
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

interface SampleStats {
  count: number
  failRate: number
  medianMs: number | null
}

function stats(samples: LatencySample[]): SampleStats {
  const failed = samples.filter((sample) => !sample.ok).length
  return {
    count: samples.length,
    failRate: samples.length === 0 ? 0 : failed / samples.length,
    medianMs: upperMedian(samples.filter((sample) => sample.ok).map((sample) => sample.latencyMs)),
  }
}

/** The level of a channel from its samples of the last 10 minutes. */
export function classifyLevel(samples: LatencySample[], now: number): ConnectivityLevel {
  const within = recent(samples, now)
  if (within.length === 0) return 'unknown'
  const { failRate, medianMs } = stats(within)
  const median = medianMs ?? Number.POSITIVE_INFINITY
  if (failRate > 0.3 || median > 800) return 'poor'
  if (failRate > 0.1 || median > 300) return 'fair'
  return 'good'
}

/** Appends a sample (dropping the oldest past 60) and recomputes the level. */
export function addLatencySample(channel: ConnectivityChannel, sample: LatencySample): void {
  channel.samples.push(sample)
  if (channel.samples.length > MAX_LATENCY_SAMPLES) channel.samples.splice(0, channel.samples.length - MAX_LATENCY_SAMPLES)
  channel.level = classifyLevel(channel.samples, sample.at)
}

export function addSpeedSample(lists: SpeedLists, direction: Direction, sample: SpeedSample): void {
  const list = lists[direction]
  list.push(sample)
  if (list.length > MAX_SPEED_SAMPLES) list.splice(0, list.length - MAX_SPEED_SAMPLES)
}

function newest(samples: Array<SpeedSample | undefined>): SpeedSample | null {
  let found: SpeedSample | null = null
  for (const sample of samples) {
    if (sample && (!found || sample.at >= found.at)) found = sample
  }
  return found
}

function last<T>(list: T[]): T | null {
  return list.length === 0 ? null : list[list.length - 1]
}

/** The report of one channel; `speeds` absent for the API channel, whose speed fields stay null. */
export function channelReport(channel: ConnectivityChannel, speeds: SpeedLists | null, now: number): ChannelReport {
  const { count, failRate, medianMs } = stats(recent(channel.samples, now))
  return {
    level: channel.level,
    samples: count,
    failRate,
    medianMs,
    lastProbe: channel.lastProbe,
    lastDownload: speeds ? last(speeds.download) : null,
    lastUpload: speeds ? last(speeds.upload) : null,
  }
}

/**
 * The file channel as one report: the worst level among the targets, statistics over all
 * their recent samples, the last probe of the first target with that level, and the newest
 * speeds of the targets and of the transfers that matched no target.
 */
export function fileAggregate(targets: Array<{ channel: ConnectivityChannel; speeds: SpeedLists }>, general: SpeedLists, now: number): ChannelReport {
  let worst: { channel: ConnectivityChannel } | null = null
  for (const target of targets) {
    if (!worst || LEVEL_RANK[target.channel.level] > LEVEL_RANK[worst.channel.level]) worst = target
  }
  const { count, failRate, medianMs } = stats(targets.flatMap((target) => recent(target.channel.samples, now)))
  const lists = [general, ...targets.map((target) => target.speeds)]
  return {
    level: worst ? worst.channel.level : 'unknown',
    samples: count,
    failRate,
    medianMs,
    lastProbe: worst ? worst.channel.lastProbe : null,
    lastDownload: newest(lists.map((list) => last(list.download) ?? undefined)),
    lastUpload: newest(lists.map((list) => last(list.upload) ?? undefined)),
  }
}
