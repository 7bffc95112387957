// Entry points of the connectivity monitor. The monitor itself (probe rounds, channels,
// speed samples) arrives with the connectivity work; these keep what the rest of the
// front end hands it so nothing needs to change at the call sites.
import type { ConnectivityTargetsAnswer } from '../api/api'

export interface RttResult {
  ok: boolean
  latencyMs: number
  phases: { dnsMs: number; tcpMs: number; tlsMs: number; ttfbMs: number } | null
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

const monitor: { driver?: ProbeDriver; loadTargets?: TargetsLoader; apiProbeUrl?: string } = {}

export function setProbeDriver(driver: ProbeDriver): void {
  monitor.driver = driver
}

export function setTargetsLoader(loader: TargetsLoader): void {
  monitor.loadTargets = loader
}

export function setApiProbeUrl(url: string): void {
  monitor.apiProbeUrl = url
}

/** One API sample per service answer (ok below status 500) or request without answer. */
export function recordApiSample(_ok: boolean, _latencyMs: number): void {}

/** +1 when a transfer (a file upload, a download) starts, -1 when it ends. */
export function markTransferActivity(_delta: number): void {}

/** Throughput of a finished real transfer: every uploaded part, every finished download. */
export function recordTransferSpeed(_direction: 'upload' | 'download', _bytes: number, _ms: number, _url: string): void {}

export { createNativeProbeDriver } from './nativeProbe'
