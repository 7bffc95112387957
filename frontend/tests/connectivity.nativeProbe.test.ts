import { afterEach, describe, expect, it, vi } from 'vitest'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'

const reported = vi.hoisted(() => [] as Array<{ error: unknown; source?: string }>)
vi.mock('../src/telemetry/reporter', () => ({
  reportError: (error: unknown, options: { source?: string } = {}) => reported.push({ error, source: options.source }),
  reportApiFailure: () => {},
}))

const { createNativeProbeDriver } = await import('../src/connectivity')

afterEach(() => {
  delete window.__TESSARO__
  reported.length = 0
})

describe('createNativeProbeDriver', () => {
  it('passes the probes to the native commands and keeps the phases of a successful round trip only', async () => {
    const fake = installFakeBridge(window, {
      answers: {
        netprobe_rtt: { ok: true, latencyMs: 31, dnsMs: 1, tcpMs: 2, tlsMs: 20, ttfbMs: 8 },
        netprobe_download: { ok: true, bytes: 262144, ms: 90 },
        netprobe_upload: { ok: false, bytes: 0, ms: 0 },
      },
    })
    const driver = createNativeProbeDriver()
    expect(await driver.rtt('https://a.test/p')).toEqual({ ok: true, latencyMs: 31, phases: { dnsMs: 1, tcpMs: 2, tlsMs: 20, ttfbMs: 8 } })
    expect(await driver.download('https://a.test/b', 262144)).toEqual({ ok: true, bytes: 262144, ms: 90 })
    expect(await driver.upload('https://a.test/s', 262144)).toEqual({ ok: false, bytes: 0, ms: 0 })
    expect(fake.calls.map((c) => [c.command, c.args])).toEqual([
      ['netprobe_rtt', { url: 'https://a.test/p' }],
      ['netprobe_download', { url: 'https://a.test/b', maxBytes: 262144 }],
      ['netprobe_upload', { url: 'https://a.test/s', bytes: 262144 }],
    ])

    fake.answers.netprobe_rtt = { ok: false, latencyMs: 8004, dnsMs: 1, tcpMs: 8001, tlsMs: 0, ttfbMs: 0 }
    expect(await driver.rtt('https://a.test/p')).toEqual({ ok: false, latencyMs: 8004, phases: null })
    expect(reported).toEqual([])
  })

  it('reports a rejected command and answers a failed probe', async () => {
    const rejection = 'invalid args `url` for command `netprobe_rtt`'
    installFakeBridge(window, { rejections: { netprobe_rtt: rejection, netprobe_download: 'x', netprobe_upload: 'y' } })
    const driver = createNativeProbeDriver()
    expect(await driver.rtt('u')).toEqual({ ok: false, latencyMs: 0, phases: null })
    expect(await driver.download('u', 1)).toEqual({ ok: false, bytes: 0, ms: 0 })
    expect(await driver.upload('u', 1)).toEqual({ ok: false, bytes: 0, ms: 0 })
    expect(reported).toEqual([
      { error: rejection, source: 'feature:connectivity' },
      { error: 'x', source: 'feature:connectivity' },
      { error: 'y', source: 'feature:connectivity' },
    ])
  })
})
