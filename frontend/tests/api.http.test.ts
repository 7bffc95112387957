// @vitest-environment node
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'
import { ApiError, createHttpClient, REQUEST_TIMEOUT_MS, type TokenStore } from '../src/api'

type Handler = (req: IncomingMessage, body: string, res: ServerResponse) => void

let server: Server
let base: string
let handler: Handler
const seen: Array<{ method: string; url: string; auth?: string; type?: string; body: string }> = []

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      seen.push({ method: req.method!, url: req.url!, auth: req.headers.authorization, type: req.headers['content-type'], body })
      handler(req, body, res)
    })
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1/`
})
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())))

function memoryStore(initial?: { accessToken: string; refreshToken: string }): TokenStore & { current?: { accessToken: string; refreshToken: string } } {
  const store = {
    current: initial,
    read: () => (store.current ? { ...store.current, expiresIn: 0 } : undefined),
    write: (tokens: { accessToken: string; refreshToken: string } | null | undefined) => {
      store.current = tokens ? { accessToken: tokens.accessToken, refreshToken: tokens.refreshToken } : undefined
    },
  }
  return store
}

function json(res: ServerResponse, status: number, value: unknown) {
  res.writeHead(status, { 'Content-Type': 'application/json' })
  res.end(JSON.stringify(value))
}

beforeEach(() => {
  seen.length = 0
})

describe('createHttpClient', () => {
  it('trims the base URL, sends the bearer token and JSON body, and parses the answer', async () => {
    handler = (_req, body, res) => json(res, 200, { echo: JSON.parse(body) })
    const http = createHttpClient(base, memoryStore({ accessToken: 'A1', refreshToken: 'R1' }))
    expect(http.baseUrl).toBe(base.replace(/\/$/, ''))
    await expect(http.request('/files/folders?x=1', { method: 'POST', body: { name: 'n' } })).resolves.toEqual({ echo: { name: 'n' } })
    expect(seen).toEqual([{ method: 'POST', url: '/v1/files/folders?x=1', auth: 'Bearer A1', type: 'application/json', body: '{"name":"n"}' }])
  })

  it('sends neither token nor content type when there is none, and resolves 204 with nothing', async () => {
    handler = (_req, _body, res) => {
      res.writeHead(204)
      res.end()
    }
    const http = createHttpClient(base, memoryStore())
    await expect(http.request('/files/1', { method: 'DELETE' })).resolves.toBeUndefined()
    expect(seen[0]).toMatchObject({ auth: undefined, type: undefined, body: '' })
  })

  it.each([
    ['a JSON error body', 409, JSON.stringify({ message: '名称已存在', code: 'NAME_TAKEN', params: { name: 'a' } }), new ApiError(409, '名称已存在', 'NAME_TAKEN', { name: 'a' })],
    ['a list of messages', 400, JSON.stringify({ message: ['a', 'b'] }), new ApiError(400, 'a；b')],
    ['a body that is not JSON', 502, '<html>bad gateway</html>', new ApiError(502, 'Bad Gateway')],
  ])('turns %s into an ApiError', async (_name, status, body, expected) => {
    handler = (_req, _body, res) => {
      res.writeHead(status)
      res.end(body)
    }
    const failure = await createHttpClient(base, memoryStore())
      .request('/x')
      .catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(ApiError)
    expect(failure).toMatchObject({ status: expected.status, message: expected.message, code: expected.code, params: expected.params })
  })

  it('fails with code NETWORK and status 0 when no answer arrives', async () => {
    const http = createHttpClient('http://127.0.0.1:1/v1', memoryStore())
    const failure = await http.request('/health').catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(ApiError)
    expect(failure).toMatchObject({ status: 0, code: 'NETWORK' })
  })

  it('tells its sample listener of every round trip: an answer below 500 is a good one, a 5xx or no answer a bad one', async () => {
    const samples: Array<[boolean, number]> = []
    const onSample = (ok: boolean, latencyMs: number) => samples.push([ok, latencyMs])
    let status = 404
    handler = (_req, _body, res) => json(res, status, { message: 'x' })
    const http = createHttpClient(base, memoryStore(), { onSample })
    await http.request('/a').catch(() => undefined)
    status = 503
    await http.request('/b').catch(() => undefined)
    await createHttpClient('http://127.0.0.1:1/v1', memoryStore(), { onSample })
      .request('/c')
      .catch(() => undefined)
    expect(samples.map(([ok]) => ok)).toEqual([true, false, false])
    for (const [, latencyMs] of samples) expect(latencyMs).toBeGreaterThanOrEqual(0)
  })

  describe('a service that accepts and never answers', () => {
    const stalled: ServerResponse[] = []
    afterEach(() => {
      vi.useRealTimers()
      for (const res of stalled.splice(0)) res.destroy()
    })

    it.each([
      ['before the headers', (res: ServerResponse) => void stalled.push(res)],
      [
        'in the middle of the body',
        (res: ServerResponse) => {
          stalled.push(res)
          res.writeHead(200, { 'Content-Type': 'application/json' })
          res.write('{"items": [')
        },
      ],
    ])('ends a request after 30 s with the network failure (%s)', async (_when, stall) => {
      vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setTimeout', 'clearTimeout'] })
      handler = (_req, _body, res) => stall(res)
      const http = createHttpClient(base, memoryStore({ accessToken: 'A1', refreshToken: 'R1' }))
      const failure = http.request('/files').catch((e: unknown) => e)
      while (seen.length === 0) await new Promise((resolve) => setTimeout(resolve, 5))
      await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1000)
      expect(await Promise.race([failure, 'pending'])).toBe('pending')
      await vi.advanceTimersByTimeAsync(1000)
      const error = await failure
      expect(error).toBeInstanceOf(ApiError)
      expect(error).toMatchObject({ status: 0, code: 'NETWORK' })
    })

    it('a renewal that never gets its answer ends after 30 s as unavailable, and the tokens stay', async () => {
      vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setTimeout', 'clearTimeout'] })
      handler = (req, _body, res) => (req.url === '/v1/auth/refresh' ? void stalled.push(res) : json(res, 401, { message: 'expired' }))
      const store = memoryStore({ accessToken: 'A1', refreshToken: 'R1' })
      const http = createHttpClient(base, store)
      const failure = http.request('/auth/me').catch((e: unknown) => e)
      while (!seen.some((r) => r.url === '/v1/auth/refresh')) await new Promise((resolve) => setTimeout(resolve, 5))
      await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS)
      expect(await failure).toMatchObject({ status: 0, code: 'AUTH_TEMP_UNAVAILABLE' })
      expect(store.current).toEqual({ accessToken: 'A1', refreshToken: 'R1' })
    })
  })

  it('renews the token once on 401 and retries with the new one; concurrent 401s share one renewal', async () => {
    // The renewal is answered only after both 401s went out (and a moment for the client to read them), so on a
    // slow machine too both meet the running renewal.
    let refused = 0
    let renewal: ServerResponse | undefined
    const answerRenewal = () => {
      if (renewal && refused === 2) setTimeout(() => json(renewal!, 200, { accessToken: 'A2', refreshToken: 'R2' }), 50)
    }
    handler = (req, body, res) => {
      if (req.url === '/v1/auth/refresh') {
        expect(JSON.parse(body)).toEqual({ refreshToken: 'R1' })
        renewal = res
        answerRenewal()
      } else if (req.headers.authorization === 'Bearer A2') json(res, 200, { ok: req.url })
      else {
        json(res, 401, { message: 'expired' })
        refused += 1
        answerRenewal()
      }
    }
    const store = memoryStore({ accessToken: 'A1', refreshToken: 'R1' })
    const http = createHttpClient(base, store)
    await expect(Promise.all([http.request('/a'), http.request('/b')])).resolves.toEqual([{ ok: '/v1/a' }, { ok: '/v1/b' }])
    expect(seen.filter((r) => r.url === '/v1/auth/refresh')).toHaveLength(1)
    expect(seen.find((r) => r.url === '/v1/auth/refresh')?.auth).toBeUndefined()
    expect(store.current).toEqual({ accessToken: 'A2', refreshToken: 'R2' })
  })

  it.each([
    ['refused (401)', 401, undefined, { status: 401, message: 'expired' }],
    ['refused (403)', 403, undefined, { status: 401, message: 'expired' }],
    ['unavailable (500)', 500, { accessToken: 'A1', refreshToken: 'R1' }, { status: 0, code: 'AUTH_TEMP_UNAVAILABLE' }],
  ])('handles a renewal that is %s', async (_name, refreshStatus, storeAfter, failureShape) => {
    handler = (req, _body, res) => {
      if (req.url === '/v1/auth/refresh') json(res, refreshStatus, {})
      else json(res, 401, { message: 'expired' })
    }
    const store = memoryStore({ accessToken: 'A1', refreshToken: 'R1' })
    const failure = await createHttpClient(base, store)
      .request('/me')
      .catch((e: unknown) => e)
    expect(failure).toMatchObject(failureShape)
    expect(store.current).toEqual(storeAfter)
    expect(seen.filter((r) => r.url === '/v1/me')).toHaveLength(1)
  })

  it('never renews for a request sent with skipRefresh', async () => {
    handler = (_req, _body, res) => json(res, 401, { message: 'no' })
    const failure = await createHttpClient(base, memoryStore({ accessToken: 'A', refreshToken: 'R' }))
      .request('/health', { skipRefresh: true })
      .catch((e: unknown) => e)
    expect(failure).toMatchObject({ status: 401 })
    expect(seen.map((r) => r.url)).toEqual(['/v1/health'])
  })

  it('a request given its own bearer goes with it, not with the stored token, and is never renewed', async () => {
    handler = (_req, _body, res) => json(res, 401, { message: 'ended' })
    const http = createHttpClient(base, memoryStore({ accessToken: 'B1', refreshToken: 'RB' }))
    await expect(http.request('/auth/logout', { method: 'POST', body: { refreshToken: 'RA' }, bearer: 'A1' })).rejects.toMatchObject({ status: 401 })
    expect(seen.map((r) => [r.url, r.auth])).toEqual([['/v1/auth/logout', 'Bearer A1']])
  })

  it('does not renew a second time when the retry meets 401 again', async () => {
    handler = (req, _body, res) => {
      if (req.url === '/v1/auth/refresh') json(res, 200, { accessToken: 'A2', refreshToken: 'R2' })
      else json(res, 401, { message: 'still no' })
    }
    const failure = await createHttpClient(base, memoryStore({ accessToken: 'A', refreshToken: 'R' }))
      .request('/x')
      .catch((e: unknown) => e)
    expect(failure).toMatchObject({ status: 401, message: 'still no' })
    expect(seen.map((r) => r.url)).toEqual(['/v1/x', '/v1/auth/refresh', '/v1/x'])
  })

  // A renewal still running when the tokens change (sign-out, another sign-in) leaves them alone.
  it.each([
    ['signed out', 200, null, undefined, { status: 401 }],
    ['signed in again', 200, { accessToken: 'N1', refreshToken: 'NR1' }, { accessToken: 'N1', refreshToken: 'NR1' }, { status: 401 }],
    ['signed in again, old refresh refused', 401, { accessToken: 'N1', refreshToken: 'NR1' }, { accessToken: 'N1', refreshToken: 'NR1' }, { status: 401 }],
  ] as const)('a renewal superseded by %s writes nothing back and does not retry under the new session', async (_name, refreshStatus, written, storeAfter, outcome) => {
    let answerRefresh: () => void = () => {}
    const refreshAsked = new Promise<void>((resolve) => {
      handler = (req, _body, res) => {
        if (req.url === '/v1/auth/refresh') {
          answerRefresh = () => json(res, refreshStatus, { accessToken: 'OLD2', refreshToken: 'OLDR2' })
          resolve()
        } else if (req.headers.authorization === 'Bearer N1') json(res, 200, { ok: 'Bearer N1' })
        else json(res, 401, { message: 'expired' })
      }
    })
    const store = memoryStore({ accessToken: 'A1', refreshToken: 'R1' })
    const http = createHttpClient(base, store)
    const pending = http.request('/x').catch((e: unknown) => e)
    await refreshAsked
    http.tokens.write(written)
    answerRefresh()
    expect(await pending).toMatchObject(outcome)
    expect(store.current).toEqual(storeAfter)
    expect(seen.filter((r) => r.url === '/v1/x')).toHaveLength(1)
  })

  it('a 401 that arrives after another sign-in renews nothing and is not retried under the new session', async () => {
    let answerRequest: () => void = () => {}
    const asked = new Promise<void>((resolve) => {
      handler = (req, _body, res) => {
        if (req.url === '/v1/x') {
          answerRequest = () => json(res, 401, { message: 'expired' })
          resolve()
        } else json(res, 200, { accessToken: 'X', refreshToken: 'Y' })
      }
    })
    const store = memoryStore({ accessToken: 'A1', refreshToken: 'R1' })
    const http = createHttpClient(base, store)
    const pending = http.request('/x', { method: 'POST', body: { name: 'new folder' } }).catch((e: unknown) => e)
    await asked
    http.tokens.write({ accessToken: 'B1', refreshToken: 'BR1' })
    answerRequest()
    expect(await pending).toMatchObject({ status: 401 })
    expect(seen.map((r) => r.url)).toEqual(['/v1/x'])
    expect(store.current).toEqual({ accessToken: 'B1', refreshToken: 'BR1' })
  })
})

describe('requests made for an account session', () => {
  it('go with the stored token while the session lasts and are refused unsent once it has ended, also the retry after a renewal', async () => {
    const account = { accountId: 'u1', ended: false }
    const renewals: ServerResponse[] = []
    handler = (req, _body, res) => {
      if (req.url === '/v1/auth/refresh') renewals.push(res)
      else if (req.headers.authorization === 'Bearer A1') json(res, 401, { message: 'expired' })
      else json(res, 200, { ok: true })
    }
    const store = memoryStore({ accessToken: 'A1', refreshToken: 'R1' })
    const http = createHttpClient(base, store)

    // The token runs out; the session ends while it is being renewed.
    const pending = http.request('/x', { account }).catch((error: unknown) => error)
    while (renewals.length === 0) await new Promise((resolve) => setTimeout(resolve, 5))
    account.ended = true
    json(renewals[0]!, 200, { accessToken: 'A2', refreshToken: 'R2' })
    const refused = await pending
    expect(refused).toBeInstanceOf(ApiError)
    expect(refused).toMatchObject({ status: 0, code: 'ACCOUNT_LEFT' })
    await expect(http.request('/y', { account })).rejects.toMatchObject({ code: 'ACCOUNT_LEFT' })
    expect(seen.map((r) => [r.url, r.auth])).toEqual([
      ['/v1/x', 'Bearer A1'],
      ['/v1/auth/refresh', undefined],
    ])

    // The same client's requests for nobody in particular go on with the stored token.
    await expect(http.request('/z')).resolves.toEqual({ ok: true })
    expect(seen.at(-1)).toMatchObject({ url: '/v1/z', auth: 'Bearer A2' })
  })
})
