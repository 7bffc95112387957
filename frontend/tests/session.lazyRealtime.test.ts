import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { HttpClient } from '../src/api'
import type { RealtimeCallbacks } from '../src/session/realtime'
import { createRenewalLimit } from '../src/session/renewalLimit'

const opened = vi.hoisted(() => ({ channels: [] as Array<{ close: ReturnType<typeof vi.fn> }> }))
vi.mock('../src/session/realtime', () => ({
  connectRealtime: vi.fn(() => {
    const channel = { close: vi.fn() }
    opened.channels.push(channel)
    return channel
  }),
}))

const { connectRealtimeWhenLoaded } = await import('../src/session/lazyRealtime')
const realtime = await import('../src/session/realtime')

const http = {} as HttpClient
const callbacks = {} as RealtimeCallbacks

async function moduleArrived(): Promise<void> {
  await import('../src/session/realtime')
  await new Promise((resolve) => setTimeout(resolve, 0))
}

describe('connectRealtimeWhenLoaded', () => {
  beforeEach(() => {
    opened.channels.length = 0
    vi.mocked(realtime.connectRealtime).mockClear()
  })

  it('connects once the channel module has loaded, with the given arguments, and closes that channel', async () => {
    const renewals = createRenewalLimit()
    const channel = connectRealtimeWhenLoaded(http, callbacks, 'https://rt.example', renewals)
    await moduleArrived()
    expect(realtime.connectRealtime).toHaveBeenCalledWith(http, callbacks, 'https://rt.example', renewals)
    channel.close()
    expect(opened.channels[0].close).toHaveBeenCalledTimes(1)
  })

  it('never connects a channel closed before the module arrived', async () => {
    connectRealtimeWhenLoaded(http, callbacks).close()
    await moduleArrived()
    expect(realtime.connectRealtime).not.toHaveBeenCalled()
  })
})
