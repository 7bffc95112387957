// The connectivity monitor of the page: one module-level store that the HTTP client, the
// transfers and the session feed, and that the connection bar shows.
import { createConnectivityMonitor, type ProbeDriver, type TargetsLoader } from './monitor'
import type { Direction } from './levels'

export const connectivityMonitor = createConnectivityMonitor()

/** The API channel's round-trip probe address (the API base followed by "/__connectivity_probe__"). */
export function setApiProbeUrl(url: string): void {
  connectivityMonitor.setApiProbeUrl(url)
}

export function setProbeDriver(driver: ProbeDriver): void {
  connectivityMonitor.setProbeDriver(driver)
}

export function setTargetsLoader(loader: TargetsLoader): void {
  connectivityMonitor.setTargetsLoader(loader)
}

/** One API sample per service answer (ok below status 500) or request without answer. */
export function recordApiSample(ok: boolean, latencyMs: number): void {
  connectivityMonitor.recordApiSample(ok, latencyMs)
}

/** Throughput of a finished real transfer: a download of known size or one uploaded part. */
export function recordTransferSpeed(direction: Direction, bytes: number, ms: number, url: string): void {
  connectivityMonitor.recordTransferSpeed(direction, bytes, ms, url)
}

/** +1 when a transfer starts, -1 when it ends; automatic speed probes wait while any runs. */
export function markTransferActivity(delta: number): void {
  connectivityMonitor.markTransferActivity(delta)
}

export { createConnectivityMonitor, type ConnectivityMonitor, type ProbeDriver, type RttResult, type TargetReport, type TargetsLoader, type ThroughputResult } from './monitor'
export { classifyLevel, upperMedian, type ChannelReport, type ConnectivityLevel, type Direction, type ProbeRecord, type SpeedSample } from './levels'
export { createNativeProbeDriver } from './nativeProbe'
