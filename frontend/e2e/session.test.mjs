// The session, the realtime channel and the error reporter of the built page against the real
// stand-in service. The desktop sign-in itself runs natively; here the fake bridge's `sso_login`
// answers with a token set the stand-in issued for its test account, as the native command does.
import { describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { useSuite } from './suite.mjs'

const DEVICE_ID = '6f1c2b9e-2d4a-4c55-9d0e-8a7b6c5d4e3f'

const suite = useSuite()

/** @type {import('playwright-core').BrowserContext | undefined} */
let context

/** @param {number} ms */
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

/** @param {() => Promise<boolean>} check @param {string} what */
async function until(check, what, ms = 10_000) {
  const deadline = Date.now() + ms
  // A check that throws (the page still loading) counts as not yet.
  while (!(await check().catch(() => false))) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

/** A token set for the stand-in's test account, as the desktop sign-in hands it over. */
async function tokenSet(user = 'test') {
  return /** @type {{ accessToken: string, refreshToken: string, user: { id: string, nickname: string } }} */ (await suite.service.hook('POST', '/sessions', { user }))
}

/** Requests the stand-in logged after `since`. @param {number} since @param {string} [pathPrefix] */
async function requestsSince(since, pathPrefix = '/v1/') {
  const log = /** @type {{ entries: any[], lastSeq: number }} */ (await suite.service.hook('GET', `/requests?since=${since}&pathPrefix=${encodeURIComponent(pathPrefix)}`))
  return log.entries
}
const lastSeq = async () => /** @type {{ lastSeq: number }} */ (await suite.service.hook('GET', '/requests?since=999999999')).lastSeq

/**
 * Code run in the page to reach the session the application provided (Vue keeps the
 * application on its mount element; the session is provided under "tessaro.session").
 */
const SESSION = `(() => {
  const provides = document.querySelector('#app').__vue_app__._context.provides
  return provides[Object.getOwnPropertySymbols(provides).find((key) => key.description === 'tessaro.session')]
})()`

/** @param {import('playwright-core').Page} page @param {string} body function body with \`session\` in scope */
function withSession(page, body) {
  return page.evaluate(`(async () => { const session = ${SESSION}; ${body} })()`)
}

/** Registers a file-change listener in the page that counts calls in window.__changes. @param {import('playwright-core').Page} page */
function listenForChanges(page) {
  return withSession(page, 'window.__changes = 0; session.onFilesChanged(() => { window.__changes += 1 })')
}
/** @param {import('playwright-core').Page} page */
const changes = (page) => page.evaluate(() => /** @type {any} */ (window).__changes)

/** Connections the stand-in holds on its realtime channel. */
async function realtimeConnections() {
  return /** @type {{ connections: any[] }} */ (await suite.service.hook('GET', '/realtime')).connections
}

/** Opens the page signed in with a fresh token set (stored, then verified by the page's restore). */
async function openSignedIn(route = '/files') {
  context = await suite.newContext()
  await suite.service.attach(context, { edition: 'cn' })
  const tokens = await tokenSet()
  const page = await context.newPage()
  await page.goto(suite.pages.origin + '/index.html#/')
  await page.locator('[data-page="home"]').waitFor()
  await page.evaluate(({ accessToken, refreshToken }) => {
    localStorage.setItem('ts.access', accessToken)
    localStorage.setItem('ts.refresh', refreshToken)
  }, tokens)
  // The address is changed without telling the running application (a hash change it saw would send it, still
  // signed out, back to "/", and the reload would then start there whenever that came first, as on a loaded machine).
  await page.evaluate((hash) => history.replaceState(null, '', hash), `#${route}`)
  await page.reload()
  await page.locator(`[data-page="${route === '/files' ? 'files' : 'home'}"]`).waitFor()
  await until(() => withSession(page, 'return session.isLoggedIn.value'), 'the restored session')
  return { page, tokens }
}

describe('session', () => {
  test('signs in through the dialog and the desktop sign-in, lands on the asked page, and stays signed in after a reload', async () => {
    // The sign-in answer is part of the fake bridge, so the context is made after the stand-in's reset.
    await suite.service.reset({ edition: 'cn' })
    const tokens = await tokenSet()
    context = await suite.newContext({ bridge: { answers: { sso_login: tokens } } })
    await suite.service.route(context)
    const page = await context.newPage()
    await page.goto(suite.pages.origin + '/index.html#/files')

    const dialog = page.locator('[data-auth-dialog]')
    await dialog.waitFor()
    await page.waitForURL(suite.pages.origin + '/index.html#/')
    const submit = dialog.locator('[data-auth-submit]')
    assert.equal(await submit.isDisabled(), true)
    assert.equal((await submit.textContent())?.trim(), '通过 Quillmere 登录')
    await page.waitForTimeout(300)
    await suite.shoot(page, 'session-01-sign-in-dialog')

    await dialog.locator('[data-auth-consent-box]').check()
    await submit.click()
    await page.locator('[data-page="files"]').waitFor()
    await dialog.waitFor({ state: 'detached' })
    const calls = await page.evaluate(() => /** @type {any} */ (window).__TESSARO_FAKE__.callsOf('sso_login').map((/** @type {any} */ c) => c.args))
    assert.deepEqual(calls, [
      {
        apiBase: 'https://localhost:47443/v1',
        issuer: 'https://localhost:47443',
        discoveryUrl: 'https://localhost:47443/api/sso/.well-known/openid-configuration',
        clientId: 'tessaro-desktop',
        desktopScheme: 'quillmere-tessaro-universal',
        reauthorize: false,
        // Each sign-in is named, so that a cancel ends only the one it names.
        signInId: calls[0]?.signInId,
      },
    ])
    assert.match(calls[0]?.signInId ?? '', /^[0-9a-f-]{36}$/)
    const stored = await page.evaluate(() => [localStorage.getItem('ts.access'), localStorage.getItem('ts.refresh'), localStorage.getItem('ts-legal-consent')])
    assert.deepEqual(stored, [tokens.accessToken, tokens.refreshToken, '2026-11-04'])
    await until(() => withSession(page, 'return session.quota.value.quotaBytes !== "0"'), 'the quota')

    const since = await lastSeq()
    await page.reload()
    await page.locator('[data-page="files"]').waitFor()
    await until(() => withSession(page, 'return session.isLoggedIn.value'), 'the restored session')
    assert.equal(await page.locator('[data-auth-dialog]').count(), 0)
    assert.equal(await withSession(page, 'return session.user.value.nickname'), tokens.user.nickname)
    const me = (await requestsSince(since)).filter((entry) => entry.path === '/v1/auth/me')
    assert.deepEqual(
      me.map((entry) => [entry.status, entry.headers.authorization]),
      [[200, 'Bearer']],
    )
    await suite.shoot(page, 'session-02-signed-in-after-reload')
  })

  test('several requests answered 401 at once share exactly one renewal, then each retries', async () => {
    // On the home page nothing listens for file changes, so no realtime connection meets the expired token.
    const { page } = await openSignedIn('/')
    // Nothing of the start may still be on its way: only these four requests meet the expired token.
    await until(() => withSession(page, 'return session.quota.value.quotaBytes !== "0"'), 'the quota')
    await page.waitForLoadState('networkidle')
    await suite.service.hook('POST', '/tokens/expire', { user: 'test' })
    // The renewal answers late, so that all four 401s meet it on its way, however slowly the machine answers them.
    await suite.service.hook('POST', '/faults', { match: { method: 'POST', path: '/v1/auth/refresh' }, action: { delayMs: 1500 }, times: 1 })
    const since = await lastSeq()
    const results = await withSession(
      page,
      `const answers = await Promise.all([session.api.auth.me(), session.api.files.usage(), session.api.files.list(), session.api.files.trash()])
       return answers.map((answer) => answer !== undefined)`,
    )
    assert.deepEqual(results, [true, true, true, true])
    const log = await requestsSince(since)
    assert.equal(log.filter((entry) => entry.path === '/v1/auth/refresh').length, 1)
    for (const path of ['/v1/auth/me', '/v1/files/usage', '/v1/files', '/v1/files/trash']) {
      assert.deepEqual(
        log.filter((entry) => entry.path === path).map((entry) => entry.status),
        [401, 200],
        path,
      )
    }
    const renewed = await page.evaluate(() => localStorage.getItem('ts.access'))
    assert.ok(renewed, 'the renewed token is stored')
  })

  test('a file change made at the service reaches the listeners within a second', async () => {
    const { page, tokens } = await openSignedIn()
    await listenForChanges(page)
    await until(async () => (await realtimeConnections()).length === 1, 'the realtime connection')
    // WebSocket first, admitted by the page's policy.
    assert.equal((await realtimeConnections())[0].transport, 'websocket')
    const before = await changes(page)
    const started = Date.now()
    await suite.service.hook('POST', `/users/${tokens.user.id}/folders`, { name: '实时测试' })
    await until(async () => (await changes(page)) > before, 'the change notice', 1000)
    assert.ok(Date.now() - started < 1000, `${Date.now() - started} ms`)
  })

  test('an "auth:expired" notice renews and reconnects; when the session has ended it signs the user out', async () => {
    const { page, tokens } = await openSignedIn()
    await listenForChanges(page)
    await until(async () => (await realtimeConnections()).length === 1, 'the realtime connection')
    const before = await lastSeq()

    // The service says the token ran out, the session itself is still good: one renewal, back online.
    await suite.service.hook('POST', '/realtime/emit', { user: tokens.user.id, event: 'auth:expired', payload: { reason: 'token_expired' } })
    await until(async () => (await requestsSince(before, '/v1/auth/refresh')).length === 1, 'the renewal')
    await until(async () => (await realtimeConnections()).length === 1 && (await requestsSince(before, '/api/realtime')).some((e) => e.status === 'accepted'), 'the reconnect')
    assert.equal(await withSession(page, 'return session.isLoggedIn.value'), true)

    // The session ends at the service: the next renewal is refused and the page signs out. The
    // channel renews at most once per 30 s, so that renewal waits for the 30 s since the last one.
    const renewedAt = Date.now()
    await suite.service.hook('POST', '/tokens/expire', { user: tokens.user.id, endSessions: true })
    await until(() => withSession(page, 'return !session.isLoggedIn.value'), 'the sign-out', 50_000)
    assert.ok(Date.now() - renewedAt < 50_000)
    assert.equal((await requestsSince(before, '/v1/auth/refresh')).length, 2, 'one renewal more, not a storm')
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('ts.access'), localStorage.getItem('ts.refresh')]), [null, null])
    await until(async () => (await realtimeConnections()).length === 0, 'the channel to close')
  })

  test('while the channel is down the 30 s poll keeps the listeners current', async () => {
    context = await suite.newContext()
    await suite.service.attach(context, { edition: 'cn' })
    const tokens = await tokenSet()
    const page = await context.newPage()
    await page.clock.install()
    await page.goto(suite.pages.origin + '/index.html#/')
    await page.evaluate(({ accessToken, refreshToken }) => {
      localStorage.setItem('ts.access', accessToken)
      localStorage.setItem('ts.refresh', refreshToken)
    }, tokens)
    await page.reload()
    await until(() => withSession(page, 'return session.isLoggedIn.value'), 'the restored session')
    await listenForChanges(page)
    await until(async () => (await realtimeConnections()).length === 1, 'the realtime connection')

    // Connected: no poll.
    await page.clock.runFor(31_000)
    assert.equal(await changes(page), 0)

    // The service drops the channel and refuses it from now on: the poll takes over.
    await suite.service.hook('PATCH', '/settings', { realtimeRefuse: 'maintenance' })
    await suite.service.hook('POST', '/realtime/disconnect', { user: tokens.user.id })
    await until(async () => (await realtimeConnections()).length === 0, 'the drop')
    await sleep(200)
    const since = await lastSeq()
    await page.clock.runFor(30_000)
    await until(async () => (await changes(page)) === 1, 'the first poll')
    await until(async () => (await requestsSince(since)).some((entry) => entry.path === '/v1/files/usage'), 'the quota refresh')
    assert.ok((await requestsSince(since)).some((entry) => entry.path === '/v1/auth/me'))
    await page.clock.runFor(30_000)
    await until(async () => (await changes(page)) === 2, 'the second poll')
  })
})

describe('a kept session and a service that does not answer', () => {
  /** A context with a stored token set of the test account, its service requests sent to the stand-in. */
  async function keptSession() {
    context = await suite.newContext()
    await suite.service.attach(context, { edition: 'cn' })
    const tokens = await tokenSet()
    await context.addInitScript(({ accessToken, refreshToken }) => {
      if (localStorage.getItem('ts.access')) return
      localStorage.setItem('ts.access', accessToken)
      localStorage.setItem('ts.refresh', refreshToken)
    }, tokens)
    return tokens
  }

  test('a service that accepts and never answers: the check ends after 30 s, the page shows it and stays usable, and the session comes back with the service', async () => {
    const tokens = await keptSession()
    const stall = await suite.service.hook('POST', '/faults', { match: { path: '/v1/auth/me' }, action: { hang: true }, times: null })
    const page = await /** @type {import('playwright-core').BrowserContext} */ (context).newPage()
    await page.clock.install()
    // The stand-in logs a request once it is answered: the page's own view shows the stalled one.
    const asked = page.waitForRequest((request) => request.url().endsWith('/v1/auth/me'))
    await page.goto(suite.pages.origin + '/index.html#/')
    await page.locator('[data-page="home"]').waitFor()
    await asked
    // The page's clock also runs on by itself: well before the 30 s nothing shows, after them it does.
    await page.clock.runFor(20_000)
    assert.equal(await page.locator('[data-service-unreachable]').count(), 0)
    await page.clock.runFor(12_000)
    await page.locator('[data-service-unreachable]').waitFor()
    assert.equal(
      await page
        .locator('[data-service-unreachable]')
        .textContent()
        .then((text) => text?.trim()),
      '暂时连不上云盘服务，登录状态已保留，连接恢复后会自动继续',
    )
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem('ts.access'), localStorage.getItem('ts.refresh')]), [tokens.accessToken, tokens.refreshToken])
    await suite.shoot(page, 'session-03-service-unreachable')

    // Enter is not refused and opens no sign-in: it waits for the service.
    await page.locator('[data-action="enter"]').click()
    await page.clock.runFor(500)
    assert.equal(await page.locator('[data-auth-dialog]').count(), 0)

    // The service answers again: the next check signs the user in and the workspace opens.
    await suite.service.hook('DELETE', `/faults/${stall.id}`)
    for (let i = 0; i < 40 && (await page.locator('[data-page="files"]').count()) === 0; i += 1) await page.clock.runFor(1000)
    await page.locator('[data-page="files"]').waitFor()
    assert.equal(await withSession(page, 'return session.user.value.id'), tokens.user.id)
  })

  test('starting offline keeps the session and shows the service unreachable, not signed out; it signs in once the connection is back', async () => {
    const tokens = await keptSession()
    const offline = (/** @type {import('playwright-core').Route} */ route) => route.abort('connectionrefused')
    const ctx = /** @type {import('playwright-core').BrowserContext} */ (context)
    await ctx.route('https://localhost:47443/**', offline)
    const page = await ctx.newPage()
    await page.goto(suite.pages.origin + '/index.html#/files')
    await page.locator('[data-service-unreachable]').waitFor()
    await page.waitForURL(suite.pages.origin + '/index.html#/')
    assert.equal(await page.locator('[data-auth-dialog]').count(), 0)
    await page.locator('[data-action="enter"]').click()
    await page.waitForTimeout(500)
    assert.equal(await page.locator('[data-auth-dialog]').count(), 0)
    assert.equal(await withSession(page, 'return session.isLoggedIn.value'), false)
    assert.equal(await page.evaluate(() => localStorage.getItem('ts.refresh')), tokens.refreshToken)

    await ctx.unroute('https://localhost:47443/**', offline)
    await page.locator('[data-page="files"]').waitFor({ timeout: 60_000 })
    assert.equal(await page.locator('[data-service-unreachable]').count(), 0)
    assert.equal(await withSession(page, 'return session.user.value.id'), tokens.user.id)
  })
})

describe('error reporter', () => {
  test('a thrown error reaches /telemetry/errors once, with the version and the device id; a 404 is never reported', async () => {
    const { page, tokens } = await openSignedIn('/')
    await suite.service.hook('DELETE', '/telemetry')
    await page.evaluate(() => {
      for (let i = 0; i < 3; i += 1)
        setTimeout(() => {
          throw new Error('e2e boom')
        })
    })
    await withSession(page, "await session.api.files.rename('no-such-node', 'x').catch(() => null)")
    /** @returns {Promise<any[]>} */
    const reports = async () => /** @type {any} */ (await suite.service.hook('GET', '/telemetry')).reports
    await until(async () => (await reports()).length > 0, 'the report')
    await sleep(4000)
    const all = await reports()
    const events = all.map((report) => report.event)
    assert.equal(events.length, 1, JSON.stringify(all))
    assert.equal(events[0].message, 'Error: e2e boom')
    assert.equal(events[0].version, '0.4.0')
    assert.equal(events[0].deviceId, DEVICE_ID)
    assert.equal(events[0].edition, 'cn')
    assert.equal(events[0].source, 'window')
    assert.equal(events[0].count, 1)
    assert.equal(events[0].userId, tokens.user.id)
  })
})
