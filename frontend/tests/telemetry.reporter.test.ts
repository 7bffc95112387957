import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  DIGEST_DELAY_MS,
  FLUSH_DELAY_MS,
  KEEPALIVE_BODY_BYTES,
  RECORD_BYTES,
  fitRecord,
  initErrorReporter,
  reportApiFailure,
  reportError,
  resetErrorReporter,
  type ErrorReport,
  type ReporterConfig,
} from '../src/telemetry/reporter'
import { describeError, djb2, signatureOf, stackFrames } from '../src/telemetry/signature'
import { scrubText } from '../src/telemetry/scrub'
import { describeUserAgent } from '../src/telemetry/userAgent'

// A fake delivery endpoint: every POST is recorded; the test decides how it is answered.
interface Post {
  url: string
  init: RequestInit
  events: ErrorReport[]
}
let posts: Post[]
let respond: (post: Post) => Promise<Response>

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(new Date('2030-01-01T00:00:00Z'))
  posts = []
  respond = async () => new Response(null, { status: 204 })
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    const post = { url, init, events: JSON.parse(String(init.body)).events as ErrorReport[] }
    posts.push(post)
    return respond(post)
  })
})

afterEach(() => {
  resetErrorReporter()
  vi.unstubAllGlobals()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

function init(overrides: Partial<ReporterConfig> = {}) {
  initErrorReporter({
    endpoint: 'https://svc.test/v1/telemetry/errors',
    context: { edition: 'cn', appVersion: '0.4.0', platform: 'linux', deviceId: '6f1c2b9e-2d4a-4c55-9d0e-8a7b6c5d4e3f' },
    getUserId: () => 'user-1',
    getRoute: () => '/index.html',
    ...overrides,
  })
}

const sent = () => posts.flatMap((p) => p.events)
/** An error with a given stack, so its signature is fixed by message and frames. */
function failure(message: string, frames = ['at run (tessaro://localhost/assets/index.js:1:2)']) {
  const error = new Error(message)
  error.stack = [`Error: ${message}`, ...frames.map((f) => `    ${f}`)].join('\n')
  return error
}

describe('signatures', () => {
  it('a thrown text "abc" with no stack has the signature "3772q3"', () => {
    expect(signatureOf(describeError('abc'))).toBe('3772q3')
    expect(djb2('abc')).toBe('3772q3')
  })

  it.each([
    ['a number', 'Item 17 failed', 'Item 23 failed'],
    ['an address', 'GET https://s3.test/a?X-Sig=1 failed', 'GET https://other.test/b failed'],
    ['a UUID', 'node 6f1c2b9e-2d4a-4c55-9d0e-8a7b6c5d4e3f missing', 'node 0e0a0b0c-1111-4222-8333-444455556666 missing'],
  ])('messages that differ only in %s share a signature', (_what, a, b) => {
    expect(signatureOf(describeError(failure(a)))).toBe(signatureOf(describeError(failure(b))))
  })

  it('frames take part: other frames, another signature; positions and queries do not', () => {
    const base = signatureOf(describeError(failure('x', ['at f (a.js:1:2)'])))
    expect(signatureOf(describeError(failure('x', ['at g (a.js:1:2)'])))).not.toBe(base)
    expect(signatureOf(describeError(failure('x', ['at f (a.js?v=3:90:12)'])))).toBe(base)
  })

  it('keeps the first three "at" frames, cleaned', () => {
    const stack = 'Error: x\n  at a (http://h/a.js?t=1:1:2)\nnoise\n  at b (b.js:3:4)\n  at c (c.js:5:6)\n  at d (d.js:7:8)'
    expect(stackFrames(stack)).toBe('at a (http://h/a.js)|at b (b.js)|at c (c.js)')
  })

  it.each([
    [new TypeError('bad'), 'TypeError: bad'],
    ['plain text', 'plain text'],
    [42, '42'],
    [null, 'null'],
  ])('describes %j as %j', (value, message) => {
    expect(describeError(value).message).toBe(message)
  })
})

describe('user-agent description', () => {
  const linuxWebKit = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15'
  const chrome = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36'
  const edge = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0.1'
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 Safari/605.1.15'
  const firefox = 'Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0'
  it.each([
    [chrome, false, 'Chrome 156 · Linux'],
    [edge, false, 'Edge 120 · Windows'],
    [edge, true, 'WebView2 120 · Windows'],
    [mac, false, 'Safari 17 · macOS'],
    [mac, true, 'WKWebView · macOS'],
    [firefox, false, 'Firefox 128 · Linux'],
    [linuxWebKit, true, 'WebKitGTK · Linux'],
    ['curl/8', false, 'unknown · unknown'],
  ])('%s (desktop %s)', (ua, desktop, expected) => {
    expect(describeUserAgent(ua, desktop)).toBe(expected)
  })
})

describe('records and delivery', () => {
  it('sends nothing before it is initialised', async () => {
    reportError(new Error('early'))
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS * 2)
    expect(posts).toEqual([])
  })

  it('sends a record 3 s later with the context, keys in order, keep-alive', async () => {
    init()
    reportError(failure('boom'), { path: '/files?q=secret', method: 'GET', status: 503, code: 'X' })
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS - 1)
    expect(posts).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(posts).toHaveLength(1)
    const [post] = posts
    expect(post.url).toBe('https://svc.test/v1/telemetry/errors')
    expect(post.init).toMatchObject({ method: 'POST', keepalive: true, headers: { 'Content-Type': 'application/json' } })
    const [record] = post.events
    expect(Object.keys(record)).toEqual([
      'at',
      'edition',
      'platform',
      'version',
      'deviceId',
      'userId',
      'ua',
      'count',
      'suppressed',
      'signature',
      'message',
      'stack',
      'source',
      'route',
      'status',
      'code',
      'path',
      'method',
    ])
    expect(record).toMatchObject({
      at: '2030-01-01T00:00:00.000Z',
      edition: 'cn',
      platform: 'linux',
      version: '0.4.0',
      deviceId: '6f1c2b9e-2d4a-4c55-9d0e-8a7b6c5d4e3f',
      userId: 'user-1',
      count: 1,
      suppressed: 0,
      message: 'Error: boom',
      source: 'window',
      route: '/index.html',
      path: '/files',
    })
  })

  it('sends five records at once without waiting', async () => {
    init()
    for (let i = 0; i < 5; i += 1) reportError(failure(`distinct ${'x'.repeat(i)}`))
    await vi.advanceTimersByTimeAsync(0)
    expect(posts.map((p) => p.events.length)).toEqual([5])
  })

  it('records that arrive while a batch is on its way go out on their own timer', async () => {
    let answer: (r: Response) => void = () => {}
    respond = () => new Promise((resolve) => (answer = resolve))
    init()
    reportError(failure('first'))
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    reportError(failure('second'))
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    expect(posts).toHaveLength(1)
    respond = async () => new Response(null, { status: 204 })
    answer(new Response(null, { status: 204 }))
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    expect(posts.map((p) => p.events.map((e) => e.message))).toEqual([['Error: first'], ['Error: second']])
  })

  it('the same error 100 times in a minute is one report; the next one after 10 min counts all 100', async () => {
    init()
    for (let i = 0; i < 100; i += 1) reportError(failure('storm'))
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    expect(sent().map((r) => r.count)).toEqual([1])
    await vi.advanceTimersByTimeAsync(10 * 60_000)
    reportError(failure('storm'))
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    expect(sent().map((r) => r.count)).toEqual([1, 100])
  })

  it('the 31st new signature within a minute is dropped and listed in a digest about 30 s later', async () => {
    init()
    const signatures: string[] = []
    for (let i = 0; i < 31; i += 1) {
      const error = failure(`unique ${'y'.repeat(i)}`)
      signatures.push(signatureOf(describeError(error)))
      reportError(error)
      // Let each delivery finish, so the small queue never overflows here.
      await vi.advanceTimersByTimeAsync(0)
    }
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    expect(sent()).toHaveLength(30)
    expect(sent().some((r) => r.signature === signatures[30])).toBe(false)
    await vi.advanceTimersByTimeAsync(DIGEST_DELAY_MS)
    const digest = sent().at(-1)!
    expect(digest).toMatchObject({
      signature: 'reporter-dropped-digest',
      count: 1,
      message: `上报器丢弃摘要：${signatures[30]}×1`,
      stack: '',
      source: 'reporter',
    })
    expect(digest).not.toHaveProperty('route')
  })

  it('at most 10 repeats of known signatures are accepted per minute', async () => {
    init()
    const errors = Array.from({ length: 11 }, (_, i) => failure(`repeat ${'z'.repeat(i)}`))
    for (const error of errors) reportError(error)
    await vi.advanceTimersByTimeAsync(10 * 60_000)
    posts.length = 0
    for (const error of errors) reportError(error)
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    expect(sent().filter((r) => r.source === 'window')).toHaveLength(10)
  })

  it('with the service down a batch is retried after 5 s, 15 s, 60 s and 5 × 300 s, then goes to the digest', async () => {
    respond = async () => new Response('down', { status: 503 })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    init()
    reportError(failure('lost'))
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    const times = [Date.now()]
    for (const delay of [5000, 15000, 60000, 300000, 300000, 300000, 300000, 300000]) {
      await vi.advanceTimersByTimeAsync(delay - 1)
      expect(posts).toHaveLength(times.length)
      await vi.advanceTimersByTimeAsync(1)
      expect(posts).toHaveLength(times.length + 1)
      times.push(Date.now())
    }
    expect(warn).toHaveBeenCalledWith('[errorReporter] 上报持续失败，本批已并入丢弃摘要')
    respond = async () => new Response(null, { status: 200 })
    await vi.advanceTimersByTimeAsync(DIGEST_DELAY_MS + FLUSH_DELAY_MS)
    const digest = posts.at(-1)!.events[0]
    expect(digest).toMatchObject({ signature: 'reporter-dropped-digest', count: 1, suppressed: 1 })
  })

  it('a record added while 20 wait drops the oldest into the digest and raises suppressed', async () => {
    let answer: (r: Response) => void = () => {}
    respond = () => new Promise((resolve) => (answer = resolve))
    init()
    const errors = Array.from({ length: 25 }, (_, i) => failure(`queued ${'q'.repeat(i)}`))
    for (const error of errors) reportError(error)
    // Five are on their way, twenty wait: the next one pushes out the oldest waiting (the sixth).
    reportError(failure('one more'))
    reportError(failure('and another'))
    respond = async () => new Response(null, { status: 204 })
    answer(new Response(null, { status: 204 }))
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    const messages = sent().map((r) => r.message)
    expect(messages).not.toContain(`Error: ${errors[5].message}`)
    expect(messages).not.toContain(`Error: ${errors[6].message}`)
    expect(messages).toContain(`Error: ${errors[7].message}`)
    expect(sent().find((r) => r.message === 'Error: and another')?.suppressed).toBe(1)
    await vi.advanceTimersByTimeAsync(DIGEST_DELAY_MS)
    const digest = sent().at(-1)!
    expect(digest.signature).toBe('reporter-dropped-digest')
    expect(digest.count).toBe(2)
    expect(digest.message).toContain(`${signatureOf(describeError(errors[5]))}×1`)
  })

  it('never throws, even when the route source fails', () => {
    init({
      getRoute: () => {
        throw new Error('no route')
      },
    })
    const hostile = {
      toString: () => {
        throw new Error('no text')
      },
    }
    expect(() => reportError(hostile)).not.toThrow()
    expect(() => reportError(new Error('fine'))).not.toThrow()
  })
})

describe('global hooks', () => {
  it('reports uncaught errors that carry an error object, and unhandled rejections', async () => {
    init()
    window.dispatchEvent(new ErrorEvent('error', { error: new Error('uncaught'), message: 'uncaught' }))
    window.dispatchEvent(new ErrorEvent('error', { message: 'script error without object' }))
    const rejection = new Event('unhandledrejection') as Event & { reason?: unknown }
    rejection.reason = new Error('rejected')
    window.dispatchEvent(rejection)
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    expect(sent().map((r) => [r.source, r.message])).toEqual([
      ['window', 'Error: uncaught'],
      ['unhandledrejection', 'Error: rejected'],
    ])
  })
})

describe('failed service requests', () => {
  it.each([
    [404, 'NODE_NOT_FOUND', null],
    [401, undefined, null],
    [500, 'INTERNAL', { source: 'api:INTERNAL', message: 'Error: HTTP 500：GET /files', status: 500, code: 'INTERNAL' }],
    [503, undefined, { source: 'api:unknown', message: 'Error: HTTP 503：GET /files', status: 503 }],
    [0, 'NETWORK', { source: 'api:NETWORK', message: 'Error: 网络请求失败：GET /files', status: 0, code: 'NETWORK' }],
  ])('status %i', async (status, code, expected) => {
    init()
    reportApiFailure({ status, code, path: '/files?skip=0&q=private', method: 'GET' })
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    if (expected === null) expect(posts).toEqual([])
    else expect(sent()).toEqual([expect.objectContaining({ ...expected, path: '/files', method: 'GET' })])
  })
})

describe('privacy and size', () => {
  it.each([
    ['a presigned address', 'PUT https://s3.test/b/k?X-Amz-Signature=abc&X-Amz-Credential=x failed', 'PUT https://s3.test/b/k failed'],
    ['a token', 'bad token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_part here', 'bad token <token> here'],
    ['a bearer header', 'Authorization: Bearer abc.def', 'Authorization: <redacted> <token>'],
    ['a JSON secret', '{"refreshToken":"r-123","name":"a"}', '{"refreshToken":"<redacted>","name":"a"}'],
    ['a home path', '不是文件：/home/ann/My Documents/报告.pdf', '不是文件：<path>'],
    ['a macOS path', 'open "/Users/ann/a.txt" failed', 'open "<path>" failed'],
    ['a Windows path', '读取失败 C:\\Users\\ann\\a.txt', '读取失败 <path>'],
    ['an asset address', 'load asset://localhost/%2Fhome%2Fann%2Fa.png failed', 'load asset://localhost/<path> failed'],
    ['the media route', 'GET http://127.0.0.1:40123/s3cr3t/media/a.mp4 failed', 'GET http://127.0.0.1:40123/<path> failed'],
    ['an API path', 'HTTP 500：GET /files/usage', 'HTTP 500：GET /files/usage'],
  ])('strips %s', (_what, input, output) => {
    expect(scrubText(input)).toBe(output)
  })

  it('reports go out scrubbed', async () => {
    init({ getRoute: () => '/index.html?token=abc' })
    reportError(failure('read /home/ann/x.bin failed', ['at f (https://s3.test/k?X-Amz-Signature=abc:1:2)']))
    await vi.advanceTimersByTimeAsync(FLUSH_DELAY_MS)
    const [record] = sent()
    expect(record.message).toBe('Error: read <path>')
    expect(record.stack).not.toContain('X-Amz-Signature')
    expect(record.route).toBe('/index.html')
  })

  it('a batch of five of the largest records fits a keep-alive body', async () => {
    init()
    for (let i = 0; i < 5; i += 1) {
      const error = new Error(`${'abcde'[i]}${'错'.repeat(20000)}`)
      error.stack = `Error\n${'栈'.repeat(50000)}`
      reportError(error)
    }
    await vi.advanceTimersByTimeAsync(0)
    expect(posts).toHaveLength(1)
    expect(new TextEncoder().encode(String(posts[0].init.body)).length).toBeLessThanOrEqual(KEEPALIVE_BODY_BYTES)
    for (const record of posts[0].events) expect(new TextEncoder().encode(JSON.stringify(record)).length).toBeLessThanOrEqual(RECORD_BYTES)
    expect(posts[0].events[0].message.slice(0, 12)).toBe('Error: a错错错错')
  })

  it('fitRecord leaves a small record alone', () => {
    const record = { message: 'm', stack: 's' } as ErrorReport
    expect(fitRecord({ ...record })).toEqual(record)
  })
})
