import { invoke } from '../platform'
import { reportError } from '../telemetry/reporter'
import type { ProbeDriver, RttResult, ThroughputResult } from './monitor'

interface NativeRtt {
  ok: boolean
  latencyMs: number
  dnsMs: number
  tcpMs: number
  tlsMs: number
  ttfbMs: number
}

const RTT_FAILURE: RttResult = { ok: false, latencyMs: 0, phases: null }
const THROUGHPUT_FAILURE: ThroughputResult = { ok: false, bytes: 0, ms: 0 }

/** Probes through the desktop program's network probe commands; a rejected command counts as a failed probe. */
export function createNativeProbeDriver(): ProbeDriver {
  return {
    async rtt(url) {
      try {
        const answer = await invoke<NativeRtt>('netprobe_rtt', { url })
        return {
          ok: answer.ok,
          latencyMs: answer.latencyMs,
          phases: answer.ok ? { dnsMs: answer.dnsMs, tcpMs: answer.tcpMs, tlsMs: answer.tlsMs, ttfbMs: answer.ttfbMs } : null,
        }
      } catch (error) {
        reportError(error, { source: 'feature:connectivity' })
        return { ...RTT_FAILURE }
      }
    },
    async download(url, maxBytes) {
      try {
        return await invoke<ThroughputResult>('netprobe_download', { url, maxBytes })
      } catch (error) {
        reportError(error, { source: 'feature:connectivity' })
        return { ...THROUGHPUT_FAILURE }
      }
    },
    async upload(url, bytes) {
      try {
        return await invoke<ThroughputResult>('netprobe_upload', { url, bytes })
      } catch (error) {
        reportError(error, { source: 'feature:connectivity' })
        return { ...THROUGHPUT_FAILURE }
      }
    },
  }
}
