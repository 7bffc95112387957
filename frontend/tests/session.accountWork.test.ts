import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, shallowRef } from 'vue'
import { type FileNode } from '../src/api'
import { createFeedback } from '../src/files/feedback'
import { useFilesPreviewGeneration } from '../src/files/previewGeneration'
import { storedCopyPreviews } from '../src/files/wiring'
import { installI18n } from '../src/i18n'
import { WINDOW_EVENTS } from '../src/platform'
import { resetErrorReporter, FLUSH_DELAY_MS } from '../src/telemetry/reporter'
import { downloadList } from '../src/transfer/downloads'
import { SHUTDOWN_WAIT_MS } from '../src/uploads'
import { oweAbort, owedAborts, recordUploadOwner, uploadOwner } from '../src/uploads/owners'
import { DIGEST, file, names, selectionOf, strayRequests, wait, world, type Case, type Moment, type World, uploadHeldAtFirstPart } from './support/accountWork'

// Account A's work under way while A signs out or switches to B. Real session, HTTP client,
// upload queue, engine and desktop adapter over a service with one drive per account; the
// native side is scripted. B's sign-in finishes at the moment each case chooses.

installI18n('zh-CN')

const cases: Case[] = [
  {
    name: 'a restore answer of A',
    prepare(native) {
      file(native, '/home/a/r.bin')
      native.records.set('r1', { taskId: 'r1', localPath: '/home/a/r.bin', parentId: null, clientRequestId: 'crid-r1', state: 'pending' })
      recordUploadOwner('r1', 'A')
      const info = native.hold('file_info')
      return { arrived: info.arrived, goOn: () => info.answer(native.fileInfo('/home/a/r.bin')) }
    },
    async start({ prepared }) {
      await prepared!.arrived
      return prepared!.goOn
    },
    left({ native }) {
      expect(native.pending().map((r) => r.taskId)).toEqual(['r1'])
      expect(uploadOwner('r1')).toBe('A')
    },
    back({ service, native }) {
      expect(names(service, 'A')).toEqual(['r.bin'])
      expect(native.pending()).toEqual([])
    },
  },
  {
    name: 'a drop of A',
    async start({ native, transfer, upload }) {
      file(native, '/home/a/dir/d.bin')
      transfer.onDrop({ hovering: () => {}, drop: (selection) => void upload(selection), error: () => {} })
      await wait()
      const scan = native.hold('scan_upload_paths')
      native.bridge.emit(WINDOW_EVENTS.dragDrop, { paths: ['/home/a/dir'] })
      await scan.arrived
      return () => scan.answer({ files: [{ ...native.fileInfo('/home/a/dir/d.bin'), relativePath: ['dir', 'd.bin'] }], directories: [['dir']] })
    },
    left({ native, toasts }) {
      expect(native.records.size).toBe(0)
      // Told why: nothing of it went to B.
      expect(toasts).toEqual(['账号已退出登录，上传已停止'])
    },
  },
  {
    name: 'a pick of A',
    async start({ native, transfer, upload }) {
      file(native, '/home/a/p.bin')
      const dialog = native.hold('plugin:dialog|open')
      void transfer.pick().then(upload)
      await dialog.arrived
      return () => dialog.answer(['/home/a/p.bin'])
    },
    left({ native, toasts }) {
      expect(native.records.size).toBe(0)
      // Told why: nothing of it went to B.
      expect(toasts).toEqual(['账号已退出登录，上传已停止'])
    },
  },
  {
    name: 'a file of A whose part fails after the sign-out began (no Retry for B)',
    async start({ native, upload }) {
      file(native, '/home/a/f.bin')
      const part = native.hold('put_part', (args) => args.start === 0)
      void upload(selectionOf(native, '/home/a/f.bin'))
      await part.arrived
      return () => part.fail('UPLOAD_NETWORK:reset:connection reset')
    },
    left({ native, session }) {
      expect(session.uploads.tasks).toEqual([])
      expect(native.pending().map((r) => uploadOwner(r.taskId))).toEqual(['A'])
    },
    back({ service, native }) {
      expect(names(service, 'A')).toEqual(['f.bin'])
      expect(native.pending()).toEqual([])
    },
  },
  {
    name: 'a folders-only tree of A',
    async start({ service, upload }) {
      const first = service.hold('POST', /^\/files\/folders$/)
      void upload({ files: [], directories: [['top'], ['top', 'sub'], ['top', 'sub', 'deep']] })
      await first.arrived
      return () => first.release()
    },
    left({ service, toasts }) {
      expect(names(service, 'A')).toEqual(['top'])
      // Told why: nothing of it went to B.
      expect(toasts).toEqual(['账号已退出登录，上传已停止'])
    },
  },
  {
    name: "preview generation of A's stored pictures, queued behind one being read",
    async start({ service, native, upload }) {
      const paths = ['/home/a/p1.png', '/home/a/p2.png', '/home/a/p3.png']
      for (const path of paths) file(native, path, 6, 'image/png')
      const read = native.hold('read_file_bytes')
      void upload(selectionOf(native, ...paths))
      await read.arrived
      // The other two hold their leases and wait their turn in the page's queue.
      await vi.waitFor(() => expect(service.log.filter((request) => /\/preview\/lease$/.test(request.path))).toHaveLength(3))
      return () => read.answer([1, 2, 3, 4, 5, 6])
    },
    left({ service, native }) {
      // The queued pictures of the account that left are never read.
      expect(native.bridge.argsOf('read_file_bytes')).toHaveLength(1)
      expect(service.reports.filter((report) => report.source === 'preview:image')).toEqual([])
      // No failure record: A's files page makes the previews later.
      expect(service.drive('A').map((node) => [node.name, node.preview])).toEqual([
        ['p1.png', null],
        ['p2.png', null],
        ['p3.png', null],
      ])
    },
  },
  {
    name: "the files page's backfill of A's listed files",
    prepare(_native, service) {
      service.addNode({ owner: 'A', name: 'old.png', type: 'FILE', parentId: null, mimeType: 'image/png', size: '10', preview: null })
    },
    async start({ service, session, transfer }) {
      const claim = service.hold('POST', /\/preview\/lease$/)
      const rows = shallowRef<FileNode[]>([])
      effectScope().run(() =>
        useFilesPreviewGeneration(
          storedCopyPreviews(session.api, transfer, () => session.accountSession.value),
          rows,
          async () => true,
          createFeedback({ toasts: { add: () => '', close: () => {} } }),
        ),
      )
      rows.value = service.drive('A') as unknown as FileNode[]
      await claim.arrived
      return () => claim.release()
    },
  },
  {
    name: 'a run of A in "committing" whose commit is retried',
    async start({ service, native, upload }) {
      file(native, '/home/a/c.bin')
      const commit = service.hold('POST', /\/complete$/)
      void upload(selectionOf(native, '/home/a/c.bin'))
      await commit.arrived
      return () => commit.release({ status: 503, body: { message: 'busy', code: 'UNAVAILABLE' } })
    },
    left({ native, service }) {
      expect(native.pending().map((r) => uploadOwner(r.taskId))).toEqual(['A'])
      // The answer came after the sign-out began: its report names A.
      expect(service.reports.filter((report) => report.status === 503).map((report) => report.userId)).toEqual(['A'])
    },
    back({ service, native }) {
      expect(names(service, 'A')).toEqual(['c.bin'])
      expect(native.pending()).toEqual([])
    },
  },
  {
    name: 'a cancelled run of A whose init answers late',
    async start({ service, native, session, upload }) {
      file(native, '/home/a/l.bin')
      const init = service.hold('POST', /^\/uploads\/init$/)
      void upload(selectionOf(native, '/home/a/l.bin'))
      await init.arrived
      session.uploads.cancel(session.uploads.tasks[0]!.id)
      return () => init.release()
    },
    left({ service, native }) {
      expect(native.records.size).toBe(0)
      expect(owedAborts('A')).toEqual(service.openSessions('A').map((s) => s.id))
      expect(owedAborts('A')).toHaveLength(1)
    },
    back({ service }) {
      expect(names(service, 'A')).toEqual([])
    },
  },
  {
    name: 'owed aborts of A being paid at the switch',
    prepare(_native, service) {
      for (const id of ['sA1', 'sA2']) {
        service.sessions.set(id, { id, owner: 'A', clientRequestId: id, parentId: null, name: `${id}.bin`, size: 6, state: 'open' })
        oweAbort(id, 'A')
      }
      const first = service.hold('DELETE', /^\/uploads\/sA1$/)
      return { arrived: first.arrived, goOn: () => first.release() }
    },
    async start({ prepared }) {
      await prepared!.arrived
      return prepared!.goOn
    },
    left({ service }) {
      // The first went out in A's name before A left and was taken; the second waits for A.
      expect(owedAborts('A')).toEqual(['sA2'])
      expect(service.openSessions('A').map((s) => s.id)).toEqual(['sA2'])
    },
  },
  {
    name: 'a download of A whose address expires after the switch',
    prepare(_native, service) {
      service.addNode({ owner: 'A', name: 'doc.pdf', type: 'FILE', parentId: null, size: '6' })
    },
    async start({ service, native, transfer }) {
      vi.spyOn(downloadList, 'settle')
      const run = native.hold('download_file')
      await transfer.download(service.drive('A')[0]!)
      await run.arrived
      return () => run.fail('DOWNLOAD_URL_EXPIRED')
    },
    left({ native }) {
      expect(vi.mocked(downloadList.settle).mock.calls.map(([, status, error]) => [status, error])).toEqual([
        ['failed', '已退出登录，下载已停止。已下载的部分会保留，重新登录后保存到同一位置即可接着下载'],
      ])
      // Nothing removed the partial file: a later download to the same place resumes.
      expect(native.bridge.commands('cancel_download')).toEqual([])
    },
  },
  {
    name: 'an error report of a download of A failing after the switch',
    prepare(_native, service) {
      service.addNode({ owner: 'A', name: 'big.iso', type: 'FILE', parentId: null, size: '6' })
    },
    async start({ service, native, transfer }) {
      const run = native.hold('download_file')
      await transfer.download(service.drive('A')[0]!)
      await run.arrived
      return () => run.fail('网络请求失败，请稍后重试')
    },
    left({ service }) {
      expect(service.reports.filter((report) => report.source === 'feature:download').map((report) => report.userId)).toEqual(['A'])
    },
  },
]

const moments: Moment[] = ['while signing out', 'signed out, B not yet in', 'B signed in']

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
})
afterEach(() => {
  vi.restoreAllMocks()
  resetErrorReporter()
  for (const task of [...downloadList.tasks]) downloadList.remove(task.id)
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe.each(cases)('$name', (row) => {
  it.each(moments)('goes only with A, leaves A its records and sessions, when its work goes on %s', async (moment) => {
    const w = await world(row.prepare)
    const goOn = await row.start(w)

    // A leaves; its held work goes on at the chosen moment around B's sign-in.
    let leaving: Promise<unknown>
    if ((row.leaves ?? 'switch') === 'switch') {
      leaving = w.session.switchAccount()
      if (moment === 'while signing out') await goOn()
      await wait(SHUTDOWN_WAIT_MS)
    } else {
      w.channels[0]!.onSessionInvalid()
      if (moment === 'while signing out') await goOn()
      await wait(SHUTDOWN_WAIT_MS)
      leaving = w.session.loginWithQuillmere()
    }
    expect(w.session.user.value).toBeNull()
    if (moment === 'signed out, B not yet in') {
      await goOn()
      await wait(SHUTDOWN_WAIT_MS)
    }
    w.signIns[0]!.resolve(w.service.issue('B'))
    await leaving
    if (moment === 'B signed in') await goOn()
    await wait(60_000 + FLUSH_DELAY_MS)

    expect(w.session.accountId.value).toBe('B')
    expect(strayRequests(w.service)).toEqual([])
    expect(w.service.drive('B')).toEqual([])
    expect(w.session.uploads.tasks).toEqual([])
    // Whatever of A's work was reported, whenever, names A.
    expect(w.service.reports.filter((report) => report.userId !== 'A')).toEqual([])
    row.left?.(w)

    // A comes back: what A left is taken up in A's name, and nothing of A stays open.
    const returning = w.session.switchAccount()
    await wait(SHUTDOWN_WAIT_MS)
    w.signIns[1]!.resolve(w.service.issue('A'))
    await returning
    await wait(60_000)
    expect(strayRequests(w.service)).toEqual([])
    expect(w.service.drive('B')).toEqual([])
    expect(w.service.openSessions('A')).toEqual([])
    expect(owedAborts('A')).toEqual([])
    row.back?.(w)
    w.native.bridge.remove()
  })
})

// A's account leaves while a run of A is under way, and A comes back before that run let go.
// Each row scripts its own way there: what B sees, what A finds when back, and what went out.

/** Signs `account` in through the switch (settings, consent), after A's sign-out wait. */
async function switchTo(w: World, account: string): Promise<void> {
  const switching = w.session.switchAccount()
  await wait(SHUTDOWN_WAIT_MS)
  w.signIns.at(-1)!.resolve(w.service.issue(account))
  await switching
  await wait()
}

/** Signs A in again from the sign-in prompt after A's session was lost. */
async function signInAgain(w: World): Promise<void> {
  const back = w.session.loginWithQuillmere()
  w.signIns.at(-1)!.resolve(w.service.issue('A'))
  await back
  await wait()
}

const ownersOfPending = (w: World) => w.native.pending().map((record) => uploadOwner(record.taskId))

describe('A leaves while a run of A is under way, and comes back', () => {
  it('a refused renewal in the middle of a four-file upload: A is asked to sign in again, then all four are stored in A’s drive, none sent without a token', async () => {
    const w = await world()
    const paths = ['1', '2', '3', '4'].map((n) => `/home/a/${n}.bin`)
    for (const path of paths) file(w.native, path)
    // Three files in the engine at once: the first at its first part, two more hashing; the fourth waits its turn.
    const part = w.native.hold('put_part')
    const hashes = ['/home/a/2.bin', '/home/a/3.bin'].map((path) => w.native.hold('hash_file', (args) => args.path === path))
    void w.upload(selectionOf(w.native, ...paths))
    await Promise.all([part, ...hashes].map((held) => held.arrived))
    w.service.revoke('A')
    part.answer('"etag"')
    for (const hash of hashes) hash.answer(DIGEST)
    await wait(SHUTDOWN_WAIT_MS)

    expect(w.session.accountSession.value).toBeNull()
    expect(w.session.user.value).toBeNull()
    expect(w.session.authPrompt.value.open).toBe(true)
    expect(w.session.uploads.tasks).toEqual([])
    expect(ownersOfPending(w)).toEqual(['A', 'A', 'A', 'A'])

    await signInAgain(w)
    await wait(60_000)
    expect(names(w.service, 'A').sort()).toEqual(['1.bin', '2.bin', '3.bin', '4.bin'])
    expect(w.native.pending()).toEqual([])
    expect(w.session.uploads.tasks).toEqual([])
    expect(strayRequests(w.service)).toEqual([])
    expect(w.service.openSessions('A')).toEqual([])
    w.native.bridge.remove()
  })

  it('a lost session with a quick return: the upload is taken up and stored in the same run of the program', async () => {
    const w = await world()
    const part = await uploadHeldAtFirstPart(w, '/home/a/q.bin')
    w.channels[0]!.onSessionInvalid()
    // Back before the stopped run has let its file go.
    await signInAgain(w)
    part.answer('"etag"')
    await wait(60_000)

    expect(names(w.service, 'A')).toEqual(['q.bin'])
    expect(w.native.pending()).toEqual([])
    expect(w.session.uploads.tasks).toEqual([])
    expect(strayRequests(w.service)).toEqual([])
    w.native.bridge.remove()
  })

  describe('A to B to A while an init of A is slow', () => {
    /** A's upload waits for its init while A switches to B. */
    async function slowInitThenAway() {
      const w = await world()
      file(w.native, '/home/a/s.bin')
      const init = w.service.hold('POST', /^\/uploads\/init$/)
      void w.upload(selectionOf(w.native, '/home/a/s.bin'))
      await init.arrived
      await switchTo(w, 'B')
      return { w, init }
    }

    async function slowInitThenBack() {
      const { w, init } = await slowInitThenAway()
      await switchTo(w, 'A')
      // The old run still holds the file: nothing is shown or sent for it twice.
      expect(w.session.uploads.tasks).toEqual([])
      return { w, init }
    }

    it('Cancel on the restored row ends it: nothing stored, its record and note gone', async () => {
      const { w, init } = await slowInitThenBack()
      const presign = w.service.hold('POST', /\/parts$/)
      init.release()
      await presign.arrived
      expect(w.session.uploads.tasks.map((task) => task.name)).toEqual(['s.bin'])
      const [row] = w.session.uploads.tasks
      w.session.uploads.cancel(row!.id)
      presign.release()
      await wait(60_000)

      expect(w.session.uploads.tasks).toEqual([])
      expect(w.native.records.size).toBe(0)
      expect(uploadOwner(row!.id)).toBeNull()
      expect(names(w.service, 'A')).toEqual([])
      expect(w.service.openSessions('A')).toEqual([])
      expect(strayRequests(w.service)).toEqual([])
      w.native.bridge.remove()
    })

    it('a failing restored run can be retried, and leaves B’s panel empty after the next switch', async () => {
      const { w, init } = await slowInitThenBack()
      const failing = { status: 400, body: { message: 'parts', code: 'UPLOAD_PARTS_INCOMPLETE' } }
      const commit = w.service.hold('POST', /\/complete$/)
      init.release()
      await commit.arrived
      commit.release(failing)
      await wait()
      expect(w.session.uploads.tasks.map((task) => [task.name, task.phase, task.canRetry])).toEqual([['s.bin', 'failed', true]])

      const again = w.service.hold('POST', /\/complete$/)
      const retried = w.session.uploads.retry(w.session.uploads.tasks[0]!.id)
      await again.arrived
      again.release(failing)
      await retried
      expect(w.session.uploads.tasks.map((task) => [task.name, task.phase])).toEqual([['s.bin', 'failed']])

      await switchTo(w, 'B')
      expect(w.session.accountId.value).toBe('B')
      expect(w.session.uploads.tasks).toEqual([])
      await wait(60_000)
      expect(w.session.uploads.tasks).toEqual([])
      expect(w.service.drive('B')).toEqual([])
      expect(strayRequests(w.service)).toEqual([])
      w.native.bridge.remove()
    })

    it('B’s own sign-out does not wait for the stale run of A', async () => {
      const { w, init } = await slowInitThenAway()
      let signedOut = false
      void w.session.logout().then(() => (signedOut = true))
      await wait(SHUTDOWN_WAIT_MS - 1)
      expect(signedOut).toBe(true)
      init.release()
      await wait(60_000)
      expect(strayRequests(w.service)).toEqual([])
      expect(ownersOfPending(w)).toEqual(['A'])
      w.native.bridge.remove()
    })
  })

  it('the sign-in prompt closed while a switch’s sign-in waits: no second sign-in, and nobody is signed in by the dismissed one', async () => {
    const w = await world()
    const switching = w.session.switchAccount()
    await wait(SHUTDOWN_WAIT_MS)
    expect(w.signIns).toHaveLength(1)
    // The settings closed, "My shares" asks for a sign-in; its button is pressed, then the prompt closed.
    const action = vi.fn()
    await w.session.requireLogin(action, '/shares')
    expect(w.session.authPrompt.value.open).toBe(true)
    const prompted = w.session.loginWithQuillmere()
    w.session.dismissPrompt()
    expect(w.signIns).toHaveLength(1)
    expect(w.cancels).toEqual([])

    // The switch's own sign-in goes on and ends as the user chose there.
    w.signIns[0]!.resolve(w.service.issue('B'))
    await switching
    await prompted
    expect(w.session.accountId.value).toBe('B')
    expect(w.session.authPrompt.value.open).toBe(false)
    expect(action).not.toHaveBeenCalled()
    w.native.bridge.remove()
  })
})
