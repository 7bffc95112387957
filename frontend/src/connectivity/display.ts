// Texts of the connection bar, from reports and the clock. `t` is the catalogue's translator.
import type { ChannelReport, ProbePhases, SpeedSample } from './levels'

type Translate = (key: string, params?: Record<string, unknown>) => string

/** Whole seconds until `at` (rounded up, never below 0); null without a time. */
export function secondsUntil(at: number | null, now: number): number | null {
  if (at === null) return null
  return Math.max(0, Math.ceil((at - now) / 1000))
}

export function formatLatency(ms: number): string {
  return ms >= 1000 ? `${(ms / 1000).toFixed(1)} s` : `${Math.round(ms)} ms`
}

/** The last probe's latency, or the median when the last probe is missing; "无法连接" after a failed probe. */
export function latencyText(report: ChannelReport, t: Translate): string {
  const probe = report.lastProbe
  if (probe && !probe.ok) return t('connection.probeFail')
  if (probe && probe.ok) return formatLatency(probe.latencyMs)
  if (report.medianMs !== null) return formatLatency(report.medianMs)
  return '—'
}

export function speedText(sample: SpeedSample | null, t: Translate): string {
  if (!sample || !sample.ok || sample.bytesPerSec === null) return t('connection.speedEmpty')
  const kb = sample.bytesPerSec / 1024
  return kb >= 1024 ? `${(kb / 1024).toFixed(1)} MB/s` : `${Math.round(kb)} KB/s`
}

const PHASES: Array<[keyof ProbePhases, string]> = [
  ['dnsMs', 'connection.phases.dns'],
  ['tcpMs', 'connection.phases.tcp'],
  ['tlsMs', 'connection.phases.tls'],
  ['ttfbMs', 'connection.phases.ttfb'],
]

export function phasesText(phases: ProbePhases | null | undefined, t: Translate): string {
  if (!phases) return '—'
  const parts = PHASES.filter(([key]) => typeof phases[key] === 'number').map(([key, label]) => `${t(label)} ${Math.round(phases[key])}ms`)
  return parts.length === 0 ? '—' : parts.join(' · ')
}

/** "{m} 分 {s} 秒后可再手动测试" with the seconds as two digits. */
export function cooldownText(seconds: number, t: Translate): string {
  return t('connection.manualCooldownIn', { m: Math.floor(seconds / 60), s: String(seconds % 60).padStart(2, '0') })
}

export function failRatePercent(report: ChannelReport): string {
  return `${Math.round(report.failRate * 100)}%`
}
