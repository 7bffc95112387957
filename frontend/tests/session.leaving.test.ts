import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createTokenStore, tokenSubject } from '../src/api'
import { installI18n } from '../src/i18n'
import { resetErrorReporter } from '../src/telemetry/reporter'
import { SHUTDOWN_WAIT_MS } from '../src/uploads'
import { uploadOwner } from '../src/uploads/owners'
import { file, names, selectionOf, strayRequests, wait, world, type World, uploadHeldAtFirstPart } from './support/accountWork'

// Leaving A's account more than once, late, or while a sign-in is under way. Real session, HTTP
// client, upload queue, engine and desktop adapter over a service with one drive per account;
// the native side is scripted, and every sign-in finishes when the test says so.

installI18n('zh-CN')

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
})
afterEach(() => {
  vi.restoreAllMocks()
  resetErrorReporter()
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

const storedAccount = () => tokenSubject(createTokenStore().read()?.accessToken)
const ownersOfPending = (w: World) => w.native.pending().map((record) => uploadOwner(record.taskId))
/** Every logout the service was sent: the account its bearer named, and the refresh token it ends. */
const logouts = (w: World) =>
  w.service.log.filter((request) => request.path === '/auth/logout').map((request) => [request.account, (request.body as { refreshToken: string }).refreshToken])

/** A's upload of one file, held at its first part. */
const stuckUpload = (w: World) => uploadHeldAtFirstPart(w, '/home/a/u.bin')

/** Signs A in again from the sign-in prompt and lets the restore pass run. */
async function signInAgain(w: World): Promise<void> {
  const back = w.session.loginWithQuillmere()
  w.signIns.at(-1)!.resolve(w.service.issue('A'))
  await back
  await wait(60_000)
}

describe('leaving an account that is already leaving', () => {
  it.each([
    { name: '"Sign out" pressed again while the first waits for the upload', leave: (w: World) => void w.session.logout(), toldTheService: true },
    { name: '"Sign out" from the settings after the session was lost', leave: (w: World) => w.channels[0]!.onSessionInvalid(), toldTheService: false },
  ])('$name: the upload stays pending for A and is stored at A’s return', async ({ leave, toldTheService }) => {
    const w = await world()
    const own = createTokenStore().read()!
    const part = await stuckUpload(w)
    leave(w)
    await wait()
    const signingOut = w.session.logout()
    await wait(SHUTDOWN_WAIT_MS)
    await signingOut

    expect(w.session.user.value).toBeNull()
    expect(storedAccount()).toBeNull()
    expect(ownersOfPending(w)).toEqual(['A'])
    // One way out: the sign-out's one logout, in A's name; a lost session has none to send.
    expect(logouts(w)).toEqual(toldTheService ? [['A', own.refreshToken]] : [])

    // The stopped run lets the file go late; A comes back.
    part.answer('"etag"')
    await wait()
    await signInAgain(w)
    expect(names(w.service, 'A')).toEqual(['u.bin'])
    expect(w.native.pending()).toEqual([])
    expect(strayRequests(w.service)).toEqual([])
    w.native.bridge.remove()
  })
})

describe('a switch to B asked for before A’s sign-out ends', () => {
  it.each([
    {
      name: 'the service answers A’s logout slowly',
      async hold(w: World) {
        const held = w.service.hold('POST', /^\/auth\/logout$/)
        return { arrived: held.arrived, letGo: () => held.release() }
      },
      pendingForA: [],
    },
    {
      name: 'A’s upload is stuck on the service',
      async hold(w: World) {
        const part = await stuckUpload(w)
        return { arrived: Promise.resolve(), letGo: () => part.answer('"etag"') }
      },
      pendingForA: ['A'],
    },
  ])('$name: B stays signed in, B’s requests carry B’s token, A’s logout A’s', async ({ hold, pendingForA }) => {
    const w = await world()
    const own = createTokenStore().read()!
    const held = await hold(w)
    const signingOut = w.session.logout()
    await held.arrived
    const switching = w.session.switchAccount()
    // The user finishes B's sign-in in the browser as soon as it is open: before A's held work
    // goes on, and after.
    const finishOpenSignIns = () => w.signIns.forEach((signIn) => signIn.resolve(w.service.issue('B')))
    await wait(SHUTDOWN_WAIT_MS)
    finishOpenSignIns()
    held.letGo()
    await wait(SHUTDOWN_WAIT_MS)
    finishOpenSignIns()
    await Promise.all([signingOut, switching])
    await wait(60_000)

    expect(w.session.accountId.value).toBe('B')
    expect(storedAccount()).toBe('B')
    expect(logouts(w)).toEqual([['A', own.refreshToken]])
    expect(strayRequests(w.service)).toEqual([])
    expect(ownersOfPending(w)).toEqual(pendingForA)
    // B works on: its upload goes with its own token, and no request went without one.
    file(w.native, '/home/b/b.bin')
    await w.upload(selectionOf(w.native, '/home/b/b.bin'))
    await wait(60_000)
    expect(names(w.service, 'B')).toEqual(['b.bin'])
    expect(w.service.log.filter((request) => request.account === null)).toEqual([])
    expect(w.session.accountId.value).toBe('B')
    w.native.bridge.remove()
  })
})

describe('"Sign out" while a sign-in the user did not complete is under way', () => {
  it.each([
    { name: 'the browser sign-in of a switch', start: async (w: World) => void w.session.switchAccount().catch(() => {}) },
    {
      name: 'the prompt’s sign-in after the session was lost',
      async start(w: World) {
        w.channels[0]!.onSessionInvalid()
        void w.session.loginWithQuillmere().catch(() => {})
      },
    },
  ])('$name: finished in the browser afterwards, it signs nobody in and keeps no tokens', async ({ start }) => {
    const w = await world()
    await start(w)
    await wait(SHUTDOWN_WAIT_MS)
    expect(w.signIns).toHaveLength(1)

    const signingOut = w.session.logout()
    w.signIns[0]!.resolve(w.service.issue('B'))
    await wait(SHUTDOWN_WAIT_MS)
    await signingOut

    expect(w.session.user.value).toBeNull()
    expect(w.session.accountSession.value).toBeNull()
    expect(storedAccount()).toBeNull()
    expect(w.cancels).toHaveLength(1)
    w.native.bridge.remove()
  })

  it('"Sign out" while the switch still signs A out: the switch’s sign-in never opens', async () => {
    const w = await world()
    const own = createTokenStore().read()!
    const part = await stuckUpload(w)
    const switched = w.session.switchAccount().then(
      () => 'signed in',
      (error: { code?: string }) => error.code,
    )
    await wait()
    const signingOut = w.session.logout()
    await wait(SHUTDOWN_WAIT_MS)
    part.answer('"etag"')
    await signingOut
    await wait(60_000)
    expect(w.signIns).toHaveLength(0)
    expect(await switched).toBe('SSO_CANCELLED')

    expect(w.session.user.value).toBeNull()
    expect(storedAccount()).toBeNull()
    expect(logouts(w)).toEqual([['A', own.refreshToken]])
    expect(ownersOfPending(w)).toEqual(['A'])
    w.native.bridge.remove()
  })
})

describe('ways out combined: twice, late, after a loss, and a return', () => {
  it.each([
    {
      name: '"Sign out" pressed twice while a switch’s browser sign-in is open',
      async act(w: World) {
        void w.session.switchAccount().catch(() => {})
        await wait(SHUTDOWN_WAIT_MS)
        expect(w.signIns).toHaveLength(1)
        // The second press comes before the program answered the first one's cancel.
        const signingOut = Promise.all([w.session.logout(), w.session.logout()])
        w.signIns[0]!.resolve(w.service.issue('B'))
        await wait(SHUTDOWN_WAIT_MS)
        await signingOut
      },
      check(w: World) {
        // The sign-in is ended once, by its name; A is told the service once.
        expect(w.cancels).toHaveLength(1)
        expect(w.cancels[0]).toEqual(expect.any(String))
        expect(logouts(w).map(([account]) => account)).toEqual(['A'])
        expect(w.session.user.value).toBeNull()
        expect(storedAccount()).toBeNull()
      },
    },
    {
      name: 'Cancel all while A’s quick return looks at the file a stopped run let go',
      async act(w: World) {
        const part = await stuckUpload(w)
        w.channels[0]!.onSessionInvalid()
        await wait()
        // Back at once, while the stopped run still holds the file.
        const back = w.session.loginWithQuillmere()
        w.signIns[0]!.resolve(w.service.issue('A'))
        await back
        const look = w.native.hold('file_info', (args) => args.path === '/home/a/u.bin')
        part.answer('"etag"')
        await look.arrived
        w.session.uploads.cancelAll()
        look.answer(w.native.fileInfo('/home/a/u.bin'))
        await wait(60_000)
        // Cancelled for good: not pending for A's next sign-in either.
        const signingOut = w.session.logout()
        await wait(SHUTDOWN_WAIT_MS)
        await signingOut
        await signInAgain(w)
      },
      check(w: World) {
        expect(w.session.uploads.tasks).toEqual([])
        expect(w.native.records.size).toBe(0)
        expect(ownersOfPending(w)).toEqual([])
        expect(names(w.service, 'A')).toEqual([])
        expect(w.session.accountId.value).toBe('A')
      },
    },
  ])('$name', async ({ act, check }) => {
    const w = await world()
    await act(w)
    check(w)
    expect(strayRequests(w.service)).toEqual([])
    w.native.bridge.remove()
  })
})
