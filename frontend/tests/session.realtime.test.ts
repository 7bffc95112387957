// @vitest-environment node
// The realtime channel against a real Socket.IO server on loopback.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createServer, type Server as HttpServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import { Server, type Socket } from 'socket.io'
import type { HttpClient, RefreshOutcome } from '../src/api'
import { createSession } from '../src/session'
import { connectRealtime, reconnectDelay, RECONNECT_AFTER_UNAVAILABLE_MS, RENEWAL_INTERVAL_MS, type RealtimeCallbacks, type RealtimeChannel } from '../src/session/realtime'
import { memoryStore } from './support/recordingServer'

let httpServer: HttpServer
let io: Server
let origin: string
/** Tokens the server accepts. */
let valid: Set<string>
/** Token of every handshake, in order. */
let handshakes: string[]
let refuseWith: string | null
let channel: RealtimeChannel | undefined

beforeEach(async () => {
  valid = new Set(['A1'])
  handshakes = []
  refuseWith = null
  httpServer = createServer()
  io = new Server(httpServer, { path: '/api/realtime', serveClient: false })
  io.of('/files').use((socket, next) => {
    const token = String(socket.handshake.auth?.token ?? '')
    handshakes.push(token)
    if (refuseWith) next(new Error(refuseWith))
    else if (valid.has(token)) next()
    else next(new Error('unauthorized'))
  })
  await new Promise<void>((resolve) => httpServer.listen(0, '127.0.0.1', resolve))
  origin = `http://127.0.0.1:${(httpServer.address() as AddressInfo).port}`
})

afterEach(async () => {
  channel?.close()
  channel = undefined
  vi.useRealTimers()
  await new Promise<void>((resolve) => io.close(() => resolve()))
})

function client(outcomes: RefreshOutcome[] = []) {
  const store = memoryStore({ accessToken: 'A1', refreshToken: 'R1' })
  const refresh = vi.fn(async (): Promise<RefreshOutcome> => {
    const outcome = outcomes.shift() ?? 'success'
    if (outcome === 'success') store.write({ accessToken: 'A2', refreshToken: 'R2' })
    if (outcome === 'invalid') store.write(null)
    return outcome
  })
  const http: HttpClient = { baseUrl: `${origin}/v1`, tokens: store, refresh, request: vi.fn() }
  return { http, refresh, store }
}

function recorder() {
  const events: string[] = []
  const callbacks: RealtimeCallbacks = {
    onChanged: () => events.push('changed'),
    onAccountChanged: () => events.push('account'),
    onResync: () => events.push('resync'),
    onConnectionChange: (connected) => events.push(connected ? 'up' : 'down'),
    onSessionInvalid: () => events.push('invalid'),
  }
  return { events, callbacks }
}

async function until(check: () => boolean, what: string, ms = 5000) {
  const deadline = Date.now() + ms
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((resolve) => setTimeout(resolve, 10))
  }
}

const sockets = () => [...io.of('/files').sockets.values()] as Socket[]

describe('connectRealtime', () => {
  it('connects to the API origin at /api/realtime, namespace /files, with the stored token', async () => {
    const { http } = client()
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    await until(() => events.includes('up'), 'connect')
    expect(events).toEqual(['up'])
    expect(handshakes).toEqual(['A1'])
    expect(sockets()).toHaveLength(1)
    expect(sockets()[0].conn.transport.name).toBe('websocket')
  })

  it.each([
    [{ kind: 'account' }, 'account'],
    [{ kind: 'files', nodeIds: ['n'] }, 'changed'],
    [{ kind: 'trash' }, 'changed'],
    [undefined, 'changed'],
  ])('"files:changed" %j calls %s', async (payload, expected) => {
    const { http } = client()
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    await until(() => events.includes('up'), 'connect')
    io.of('/files').emit('files:changed', payload)
    await until(() => events.length === 2, 'the notice')
    expect(events).toEqual(['up', expected])
  })

  it('a refused token is renewed once and the channel connects with the new one', async () => {
    valid = new Set(['A2'])
    const { http, refresh } = client(['success'])
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    await until(() => events.includes('up'), 'connect after renewal')
    expect(refresh).toHaveBeenCalledTimes(1)
    expect(handshakes).toEqual(['A1', 'A2'])
    // The first successful connect of the channel is no resync.
    expect(events).toEqual(['up'])
  })

  it('"auth:expired" renews, and the channel comes back with the new token and resyncs', async () => {
    valid = new Set(['A1', 'A2'])
    const { http, refresh } = client(['success'])
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    await until(() => events.includes('up'), 'connect')
    sockets()[0].emit('auth:expired', { reason: 'token_expired' })
    await until(() => events.length >= 4, 'reconnect')
    expect(refresh).toHaveBeenCalledTimes(1)
    expect(handshakes).toEqual(['A1', 'A2'])
    expect(events).toEqual(['up', 'down', 'resync', 'up'])
  })

  it('a renewal that finds the session over reports it and does not reconnect', async () => {
    const { http } = client(['invalid'])
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    await until(() => events.includes('up'), 'connect')
    sockets()[0].emit('auth:expired', {})
    await until(() => events.includes('invalid'), 'session invalid')
    await new Promise((resolve) => setTimeout(resolve, 200))
    expect(events).toEqual(['up', 'down', 'invalid'])
    expect(handshakes).toEqual(['A1'])
  })

  it('a renewal the service could not answer reconnects after 5 s', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setTimeout', 'clearTimeout'] })
    valid = new Set(['A1'])
    const { http, refresh } = client(['unavailable'])
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    await until(() => events.includes('up'), 'connect')
    sockets()[0].emit('auth:expired', {})
    await until(() => refresh.mock.calls.length === 1 && events.includes('down'), 'renewal')
    await vi.advanceTimersByTimeAsync(RECONNECT_AFTER_UNAVAILABLE_MS - 100)
    expect(handshakes).toEqual(['A1'])
    await vi.advanceTimersByTimeAsync(200)
    await until(() => events.length === 4, 'reconnect')
    expect(handshakes).toEqual(['A1', 'A1'])
    expect(events).toEqual(['up', 'down', 'resync', 'up'])
  })

  it('a service that refuses every renewed token gets at most one renewal per 30 s, and reconnects with the backoff', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    // Every token is refused, however fresh: each renewal writes a new one, and it does not help.
    valid = new Set()
    let issued = 1
    const { http, refresh, store } = client()
    refresh.mockImplementation(async () => {
      issued += 1
      store.write({ accessToken: `A${issued}`, refreshToken: `R${issued}` })
      return 'success'
    })
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    const renewalTimes: number[] = []
    refresh.mockClear()
    const started = Date.now()
    refresh.mockImplementation(async () => {
      renewalTimes.push(Date.now() - started)
      issued += 1
      store.write({ accessToken: `A${issued}`, refreshToken: `R${issued}` })
      return 'success'
    })
    for (let elapsed = 0; elapsed < 60_000; elapsed += 250) {
      await vi.advanceTimersByTimeAsync(250)
      // Let the loopback handshakes of this step happen.
      await new Promise((resolve) => setImmediate(resolve))
    }
    expect(events).toEqual([])
    // t≈0, t≈30 s and (at the edge of the minute) t≈60 s at most.
    expect(renewalTimes.length).toBeGreaterThanOrEqual(2)
    expect(renewalTimes.length).toBeLessThanOrEqual(3)
    for (let i = 1; i < renewalTimes.length; i += 1) expect(renewalTimes[i]! - renewalTimes[i - 1]!).toBeGreaterThanOrEqual(RENEWAL_INTERVAL_MS)
    // Between renewals the channel tries again with its backoff (up to 5 s), never in a tight loop.
    expect(handshakes.length).toBeGreaterThan(renewalTimes.length)
    expect(handshakes.length).toBeLessThan(40)
  })

  it("the renewal limit is the session's: a minute of moving between the files and trash pages, each with its own channel, renews at most twice", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    valid = new Set()
    let issued = 1
    const { http, refresh, store } = client()
    http.request = vi.fn(async (path: string) =>
      path === '/auth/me' ? { id: 'u1' } : { quotaBytes: '1', usedBytes: '0', reservedBytes: '0', freeBytes: '1' },
    ) as HttpClient['request']
    const session = createSession(http, { externalAuth: { start: vi.fn(), cancel: vi.fn() }, connect: connectRealtime })
    await session.restore()
    expect(session.isLoggedIn.value).toBe(true)
    const started = Date.now()
    const renewalTimes: number[] = []
    refresh.mockImplementation(async () => {
      renewalTimes.push(Date.now() - started)
      issued += 1
      store.write({ accessToken: `A${issued}`, refreshToken: `R${issued}` })
      return 'success'
    })

    // Every two seconds the shown page leaves (its channel closes) and the other one opens its own.
    let leavePage = session.onFilesChanged(() => {})
    for (let elapsed = 250; elapsed < 60_000; elapsed += 250) {
      await vi.advanceTimersByTimeAsync(250)
      await new Promise((resolve) => setImmediate(resolve))
      if (elapsed % 2000 === 0) {
        leavePage()
        leavePage = session.onFilesChanged(() => {})
      }
    }
    leavePage()
    const inTheMinute = renewalTimes.filter((at) => at < 60_000)
    expect(inTheMinute.length).toBeGreaterThanOrEqual(1)
    expect(inTheMinute.length).toBeLessThanOrEqual(2)
    for (let i = 1; i < renewalTimes.length; i += 1) expect(renewalTimes[i]! - renewalTimes[i - 1]!).toBeGreaterThanOrEqual(RENEWAL_INTERVAL_MS)
    // The channels did ask: the service refused many handshakes in the minute.
    expect(handshakes.length).toBeGreaterThan(20)
  })

  it('the reconnect backoff doubles from 500 ms up to 5 s, randomised by half', () => {
    expect([0, 1, 2, 3, 4, 10].map((attempt) => reconnectDelay(attempt, () => 0.5))).toEqual([500, 1000, 2000, 4000, 5000, 5000])
    expect(reconnectDelay(0, () => 0)).toBe(250)
    expect(reconnectDelay(2, () => 0.999999)).toBe(3000)
  })

  it('after a lost connection the library reconnects by itself and the channel resyncs', async () => {
    const { http, refresh } = client()
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    await until(() => events.includes('up'), 'connect')
    sockets()[0].conn.close()
    await until(() => events.length === 4, 'reconnect')
    expect(events).toEqual(['up', 'down', 'resync', 'up'])
    expect(refresh).not.toHaveBeenCalled()
  })

  it('a refusal with any other message stays refused without a renewal', async () => {
    refuseWith = 'maintenance'
    const { http, refresh } = client()
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    await until(() => handshakes.length === 1, 'handshake')
    // The library's own retry would come within 750 ms (500 ms, randomised by half).
    await new Promise((resolve) => setTimeout(resolve, 1000))
    expect(handshakes).toEqual(['A1'])
    expect(refresh).not.toHaveBeenCalled()
    expect(events).toEqual([])
  })

  it('close drops a pending reconnect and ends the connection', async () => {
    valid = new Set(['A1', 'A2'])
    let release: (outcome: RefreshOutcome) => void = () => {}
    const { http, store } = client()
    http.refresh = () =>
      new Promise((resolve) => {
        release = (outcome) => {
          store.write({ accessToken: 'A2', refreshToken: 'R2' })
          resolve(outcome)
        }
      })
    const { events, callbacks } = recorder()
    channel = connectRealtime(http, callbacks)
    await until(() => events.includes('up'), 'connect')
    sockets()[0].emit('auth:expired', {})
    await until(() => events.includes('down'), 'leaving')
    channel.close()
    release('success')
    await new Promise((resolve) => setTimeout(resolve, 300))
    expect(handshakes).toEqual(['A1'])
    expect(sockets()).toHaveLength(0)
  })
})
