// @vitest-environment node
import { describe, expect, it, vi } from 'vitest'
import { createHttpClient } from '../src/api'
import { createSession, type Session } from '../src/session'
import { json, memoryStore, startRecordingServer } from './support/recordingServer'

const noRealtime = () => ({ close() {} })

describe('session over the real HTTP client', () => {
  it('a renewal still running at sign-out writes no tokens back', async () => {
    const server = await startRecordingServer()
    let answerRefresh = () => {}
    const refreshAsked = new Promise<void>((resolve) =>
      server.handle((req, _body, res) => {
        if (req.url === '/v1/auth/refresh') {
          answerRefresh = () => json(res, 200, { accessToken: 'A2', refreshToken: 'R2' })
          resolve()
        } else if (req.url === '/v1/auth/logout') json(res, 201, {})
        else if (req.headers.authorization === 'Bearer A') json(res, 401, { message: 'expired' })
        else json(res, 200, { nickname: 'Ann', freeBytes: '1' })
      }),
    )
    try {
      const store = memoryStore({ accessToken: 'A', refreshToken: 'R' })
      const http = createHttpClient(`${server.origin}/v1`, store)
      const session: Session = createSession(http, { externalAuth: { start: vi.fn(), cancel: vi.fn() }, connect: noRealtime })
      const request = session.api.files.trash().catch((e: unknown) => e)
      await refreshAsked
      await session.logout()
      answerRefresh()
      expect(await request).toMatchObject({ status: 401 })
      expect(store.current).toBeUndefined()
      expect(session.user.value).toBeNull()
    } finally {
      await server.close()
    }
  })
})
