import { describe, expect, it } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { SESSION_KEY, useSession, createSession } from '../src/session'
import { TRANSFER_KEY, useTransfer, createWebTransfer } from '../src/transfer'
import { createHttpClient, createTokenStore } from '../src/api'

function probe(use: () => unknown) {
  return defineComponent({
    setup() {
      const value = use()
      return () => h('span', String(Boolean(value)))
    },
  })
}

describe('provided services', () => {
  it.each([
    ['useSession', useSession, 'useSession() 必须在宿主 provide(SESSION_KEY, session) 之后调用'],
    ['useTransfer', useTransfer, 'useTransfer() 必须在宿主 provide(TRANSFER_KEY, transfer) 之后调用'],
  ])('%s names the missing provision', (_name, use, message) => {
    expect(() => mount(probe(use))).toThrow(message)
  })

  it('hands out what the application provided', () => {
    const session = createSession(createHttpClient('https://127.0.0.1:9/v1', createTokenStore()), {
      externalAuth: { start: () => Promise.reject(new Error('unused')), cancel: () => undefined },
    })
    const transfer = createWebTransfer()
    let seen: unknown[] = []
    const Probe = defineComponent({
      setup() {
        seen = [useSession(), useTransfer()]
        return () => null
      },
    })
    mount(Probe, { global: { provide: { [SESSION_KEY as symbol]: session, [TRANSFER_KEY as symbol]: transfer } } })
    expect(seen).toEqual([session, transfer])
    expect(SESSION_KEY.toString()).toBe('Symbol(tessaro.session)')
    expect(TRANSFER_KEY.toString()).toBe('Symbol(tessaro.transfer)')
  })
})
