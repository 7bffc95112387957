import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { errorText } from '../src/api'
import { installI18n } from '../src/i18n'
import { resetErrorReporter } from '../src/telemetry/reporter'
import { SHUTDOWN_WAIT_MS } from '../src/uploads'
import { owedAborts, recordUploadOwner, uploadOwner } from '../src/uploads/owners'
import { file, names, selectionOf, strayRequests, wait, world, type Native, type World, uploadHeldAtFirstPart } from './support/accountWork'

// A's uploads when A leaves more than once, or loses the session, and comes back; and the
// records a restore finds under links. Real session, HTTP client, upload queue, engine, restore
// pass and desktop adapter over a service with one drive per account; the native side scripted.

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

/** Signs A in again from the sign-in prompt (after a loss or a sign-out). */
async function signInAgain(w: World): Promise<void> {
  const back = w.session.loginWithQuillmere()
  w.signIns.at(-1)!.resolve(w.service.issue('A'))
  await back
  await wait()
}

const rows = (w: World) => w.session.uploads.tasks.map((task) => [task.name, task.phase, task.canRetry])
const failedRows = (w: World) => rows(w).filter(([, phase]) => phase === 'failed')
const aborts = (w: World) => w.service.log.filter((request) => request.method === 'DELETE')
/** Every path the program opened to read a file's bytes (hashing, parts). */
const readPaths = (native: Native) => [...native.bridge.argsOf('hash_file'), ...native.bridge.argsOf('put_part')].map((args) => (args as { path: string }).path)

describe('A leaves a second time while an upload of A is stopping', () => {
  const secondWays: Array<[string, (w: World) => Promise<unknown>]> = [
    [
      '"Sign out" pressed twice',
      async (w) => {
        const first = w.session.logout()
        const second = w.session.logout()
        await wait(SHUTDOWN_WAIT_MS)
        return Promise.all([first, second])
      },
    ],
    [
      'a lost session, then "Sign out" from the settings',
      async (w) => {
        w.channels[0]!.onSessionInvalid()
        await wait()
        const signingOut = w.session.logout()
        await wait(SHUTDOWN_WAIT_MS)
        return signingOut
      },
    ],
  ]

  it.each(secondWays)('%s: the upload stays pending for A, nothing cancelled, and is stored at A’s return', async (_name, leaveTwice) => {
    const w = await world()
    const part = await uploadHeldAtFirstPart(w, '/home/a/f.bin')
    const [row] = w.session.uploads.tasks

    await leaveTwice(w)
    // The stuck part lets go only now, after both.
    part.answer('"etag"')
    await wait(SHUTDOWN_WAIT_MS)
    expect(w.session.user.value).toBeNull()
    expect(w.session.uploads.tasks).toEqual([])
    expect(w.native.pending().map((record) => record.taskId)).toEqual([row!.id])
    expect(uploadOwner(row!.id)).toBe('A')
    expect(owedAborts('A')).toEqual([])

    await signInAgain(w)
    await wait(60_000)
    expect(names(w.service, 'A')).toEqual(['f.bin'])
    expect(w.native.records.size).toBe(0)
    expect(aborts(w)).toEqual([])
    expect(w.service.openSessions('A')).toEqual([])
    expect(strayRequests(w.service)).toEqual([])
    w.native.bridge.remove()
  })
})

describe('a quick return after a lost session, with the chosen file changed meanwhile', () => {
  /** A's upload at its first part when the session is lost; A is back before that run lets go. */
  async function lostAtFirstPartAndBack() {
    const w = await world()
    const part = await uploadHeldAtFirstPart(w, '/home/a/q.bin')
    const [opened] = w.service.openSessions('A')
    w.channels[0]!.onSessionInvalid()
    await signInAgain(w)
    return { w, part, opened: opened! }
  }

  it('replaced by a link: the link’s target is never hashed, read or stored; the row fails with the reason, its record kept', async () => {
    const { w, part, opened } = await lostAtFirstPartAndBack()
    file(w.native, '/home/a/.ssh/id_ed25519', 411)
    w.native.disk.delete('/home/a/q.bin')
    w.native.links.set('/home/a/q.bin', '/home/a/.ssh/id_ed25519')
    part.answer('"etag"')
    await wait(60_000)

    expect(readPaths(w.native)).not.toContain('/home/a/.ssh/id_ed25519')
    expect(w.native.bridge.argsOf('register_upload_task').map((args) => (args as { localPath: string }).localPath)).not.toContain('/home/a/.ssh/id_ed25519')
    expect(names(w.service, 'A')).toEqual([])
    expect(rows(w)).toEqual([['q.bin', 'failed', false]])
    expect(errorText(w.session.uploads.tasks[0]!.error)).toContain('已被替换为链接')
    const record = w.native.records.get(w.session.uploads.tasks[0]!.id)
    expect(record?.state).toBe('failed')
    expect(uploadOwner(record!.taskId)).toBe('A')
    // The session opened for the file that was there is aborted: it can never be completed.
    expect(w.service.sessions.get(opened.id)?.state).toBe('aborted')
    expect(owedAborts('A')).toEqual([])
    expect(strayRequests(w.service)).toEqual([])

    // Dismissed, it leaves with its record and note.
    await w.session.uploads.dismiss(record!.taskId)
    expect(w.session.uploads.tasks).toEqual([])
    expect(w.native.records.size).toBe(0)
    expect(uploadOwner(record!.taskId)).toBeNull()
    w.native.bridge.remove()
  })

  it('edited: the old session is aborted and the row says the file changed; its retry stores the new content under a new request id', async () => {
    const { w, part, opened } = await lostAtFirstPartAndBack()
    w.native.disk.set('/home/a/q.bin', { size: 9, mimeType: 'application/octet-stream', version: 1 })
    part.answer('"etag"')
    await wait(60_000)

    expect(w.service.sessions.get(opened.id)?.state).toBe('aborted')
    expect(rows(w)).toEqual([['q.bin', 'failed', true]])
    expect(w.session.uploads.tasks[0]!.error).toMatchObject({ code: 'UPLOAD_SOURCE_CHANGED' })
    expect(names(w.service, 'A')).toEqual([])

    await w.session.uploads.retry(w.session.uploads.tasks[0]!.id)
    await wait(60_000)
    expect(w.service.drive('A').map((node) => [node.name, node.size])).toEqual([['q.bin', '9']])
    const stored = [...w.service.sessions.values()].filter((session) => session.state === 'completed')
    expect(stored.map((session) => session.clientRequestId)).not.toContain(opened.clientRequestId)
    expect(w.native.records.size).toBe(0)
    expect(w.service.openSessions('A')).toEqual([])
    expect(owedAborts('A')).toEqual([])
    expect(strayRequests(w.service)).toEqual([])
    w.native.bridge.remove()
  })
})

describe('records of the previous version under a linked folder', () => {
  const recordKinds: Array<[string, boolean]> = [
    ['without the session fields', false],
    ['with the session fields', true],
  ]

  it.each(recordKinds)('%s: shown as a failed row with the reason, the record kept, nothing read or dropped', async (_name, withSession) => {
    const w = await world((native, service) => {
      // The home's data folder was moved to another disk and linked back.
      native.links.set('/home/a/data', '/mnt/disk/data')
      file(native, '/mnt/disk/data/r.bin')
      const session = { id: 'sOld', owner: 'A', clientRequestId: 'crid-r1', parentId: null, name: 'r.bin', size: 6, state: 'open' as const }
      if (withSession) service.sessions.set(session.id, session)
      native.records.set('r1', {
        taskId: 'r1',
        localPath: '/home/a/data/r.bin',
        parentId: null,
        clientRequestId: 'crid-r1',
        state: 'pending',
        ...(withSession ? { sessionId: 'sOld', sourceIdentity: native.fileInfo('/home/a/data/r.bin').identity } : {}),
      })
      recordUploadOwner('r1', 'A')
    })
    await wait(60_000)

    expect(rows(w)).toEqual([['r.bin', 'failed', false]])
    expect(errorText(w.session.uploads.tasks[0]!.error)).toContain('已被替换为链接')
    expect(w.native.records.get('r1')?.state).toBe('failed')
    expect(uploadOwner('r1')).toBe('A')
    expect(readPaths(w.native)).toEqual([])
    expect(names(w.service, 'A')).toEqual([])
    // A session opened for it can never be completed: aborted, not left counting against the quota.
    expect(w.service.openSessions('A')).toEqual([])
    expect(owedAborts('A')).toEqual([])
    expect(strayRequests(w.service)).toEqual([])
    w.native.bridge.remove()
  })
})

describe('failed rows of A when A’s session is lost', () => {
  /** A's upload of x.bin fails at its commit and keeps its session for a resumed retry. */
  async function failedRow(w: World) {
    file(w.native, '/home/a/x.bin')
    const commit = w.service.hold('POST', /\/complete$/)
    const done = w.upload(selectionOf(w.native, '/home/a/x.bin'))
    await commit.arrived
    commit.release({ status: 400, body: { message: 'parts', code: 'UPLOAD_PARTS_INCOMPLETE' } })
    await done
    expect(rows(w)).toEqual([['x.bin', 'failed', true]])
    return w.session.uploads.tasks[0]!.id
  }

  const moments: Array<[string, boolean]> = [
    ['alone', false],
    ['while another upload of A is under way', true],
  ]

  it.each(moments)('%s: they stay with A, are shown again at A’s quick return, and no abort is owed', async (_name, another) => {
    const w = await world()
    const failedId = await failedRow(w)
    const [kept] = w.service.openSessions('A')
    let part: ReturnType<Native['hold']> | null = null
    if (another) {
      file(w.native, '/home/a/y.bin')
      part = w.native.hold('put_part', (args) => args.path === '/home/a/y.bin')
      void w.upload(selectionOf(w.native, '/home/a/y.bin'))
      await part.arrived
    }

    w.channels[0]!.onSessionInvalid()
    await wait(2000)
    expect(failedRows(w)).toEqual([])
    await signInAgain(w)
    expect(failedRows(w)).toEqual([['x.bin', 'failed', true]])
    part?.answer('"etag"')
    await wait(SHUTDOWN_WAIT_MS)
    expect(rows(w)).toEqual([['x.bin', 'failed', true]])

    expect(w.native.records.get(failedId)?.state).toBe('failed')
    expect(uploadOwner(failedId)).toBe('A')
    expect(owedAborts('A')).toEqual([])
    expect(aborts(w)).toEqual([])
    expect(w.service.sessions.get(kept!.id)?.state).toBe('open')

    // Its retry goes through A's new session and resumes the kept one.
    await w.session.uploads.retry(failedId)
    await wait(60_000)
    expect(names(w.service, 'A').sort()).toEqual(another ? ['x.bin', 'y.bin'] : ['x.bin'])
    expect(w.service.sessions.get(kept!.id)?.state).toBe('completed')
    expect(w.session.uploads.tasks).toEqual([])
    expect(w.native.records.size).toBe(0)
    expect(strayRequests(w.service)).toEqual([])
    w.native.bridge.remove()
  })
})
