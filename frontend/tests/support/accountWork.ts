import { vi } from 'vitest'
import { ApiError, createHttpClient, createTokenStore } from '../../src/api'
import { createFeedback } from '../../src/files/feedback'
import { uploadSelection } from '../../src/files/uploadFlow'
import { sessionUploads } from '../../src/files/wiring'
import { createSession, type RealtimeCallbacks, type SignInTokens } from '../../src/session'
import { initErrorReporter, userIdFromToken } from '../../src/telemetry/reporter'
import { createDesktopTransfer } from '../../src/transfer/desktop'
import type { UploadSelection } from '../../src/transfer'
import { createSessionUploadQueue, previewsAfterUpload } from '../../src/uploads'
import { restorePendingUploads } from '../../src/uploads/restore'
import { createAccountService, SERVICE_BASE, type AccountService } from './accountService'
import { deferred, type Deferred } from './deferred'
import { installScriptedBridge } from './scriptedBridge'

// Account A's page over a service with one drive per account: real session, HTTP client, upload
// queue, engine and desktop adapter; the native side is scripted. B's sign-in finishes at the moment
// each test chooses.

export const SESSION_REQUESTS = /^\/auth\/|^\/files\/usage$/

export const DIGEST = 'ab'.repeat(32)

export interface NativeRecord {
  taskId: string
  localPath: string
  parentId: string | null
  clientRequestId: string
  state: 'pending' | 'failed'
  /** The session a run opened, with the identity of the file it was opened for. */
  sessionId?: string | null
  sourceIdentity?: string | null
}

/** The program's side: pending upload records, local files, hashing, part uploads, dialogs and downloads. */
export function nativeSide() {
  const bridge = installScriptedBridge()
  const records = new Map<string, NativeRecord>()
  // A file written again (in place, or replaced) has another version: another identity, whatever its size.
  const disk = new Map<string, { size: number; mimeType: string | null; version?: number }>()
  // Links on the disk, each a path (a file's or a folder's) leading to another.
  const links = new Map<string, string>()
  const held = new Map<string, Array<{ matches: (args: any) => boolean; arrived: Deferred<void>; answer: Deferred<unknown> }>>()
  /** The path a look reaches: a link on the way followed, or, looked at following none, refused as the program does. */
  const reach = (path: string, follow: boolean): string => {
    const names = path.split('/')
    for (let end = 2; end <= names.length; end += 1) {
      const on = names.slice(0, end).join('/')
      const target = links.get(on)
      if (target === undefined) continue
      if (!follow) throw `UPLOAD_SOURCE_LINK:所选文件或其所在文件夹已被替换为链接，未读取：${path}`
      return reach(target + path.slice(on.length), true)
    }
    return path
  }
  const fileInfo = (path: string, follow = true) => {
    const real = reach(path, follow)
    const file = disk.get(real)
    if (!file) throw '文件读写失败'
    const identity = `${real}:${file.size}:${file.version ?? 0}`
    return { path, name: path.split('/').pop()!, size: file.size, mimeType: file.mimeType, realPath: real, identity }
  }
  const script: Record<string, (args: any) => unknown> = {
    list_pending_upload_tasks: () => [...records.values()].filter((r) => r.state === 'pending').map(({ state: _state, ...r }) => r),
    register_upload_task: (args) => void records.set(args.taskId, { ...args, state: 'pending' }),
    settle_upload_task: ({ taskId, outcome }) => {
      if (outcome === 'failed') records.get(taskId)!.state = 'failed'
      else records.delete(taskId)
    },
    file_info: ({ path, noFollow }) => fileInfo(path, !noFollow),
    // A snapshot describes the file as it is from the one look that hashed it. Files are read
    // following no link.
    hash_file: ({ path, snapshot }) => {
      const { size, identity } = fileInfo(path, false)
      return snapshot ? { sha256: DIGEST, size, identity } : DIGEST
    },
    put_part: ({ path, start }) => (reach(path, false), `"etag-${start}"`),
    read_file_bytes: () => [1, 2, 3],
    put_object_bytes: () => null,
    finish_upload: () => null,
    cancel_upload: () => null,
    finish_upload_part: () => null,
    cancel_upload_attempt: () => null,
    finish_download: () => null,
    cancel_download: () => null,
    download_file: () => null,
    'plugin:dialog|save': ({ defaultPath }) => `/home/a/${defaultPath}`,
  }
  for (const [command, handler] of Object.entries(script)) {
    bridge.on(command, (args: unknown) => {
      const waiting = held.get(command) ?? []
      const hold = waiting.find((candidate) => candidate.matches(args))
      if (!hold) return handler(args)
      waiting.splice(waiting.indexOf(hold), 1)
      hold.arrived.resolve()
      return hold.answer.promise
    })
  }
  return {
    bridge,
    records,
    disk,
    links,
    fileInfo,
    /** Holds the next call of the command that matches; its answer (or failure) is the test's. */
    hold(command: string, matches: (args: any) => boolean = () => true) {
      const entry = { matches, arrived: deferred<void>(), answer: deferred<unknown>() }
      held.set(command, [...(held.get(command) ?? []), entry])
      if (!(command in script)) bridge.on(command, () => (entry.arrived.resolve(), entry.answer.promise))
      return { arrived: entry.arrived.promise, answer: (value: unknown) => entry.answer.resolve(value), fail: (text: string) => entry.answer.reject(text) }
    },
    pending: () => [...records.values()].filter((r) => r.state === 'pending'),
  }
}

export type Native = ReturnType<typeof nativeSide>

export const wait = (ms = 0) => vi.advanceTimersByTimeAsync(ms)

/** Work of A held before the page starts: when it arrived, and what lets it go on. */
export interface Prepared {
  arrived: Promise<void>
  goOn(): void
}

/** A's page: A signed in from its kept tokens, its restore pass started, B's sign-in held. */
export async function world(prepare: (native: Native, service: AccountService) => Prepared | void = () => {}) {
  const service = createAccountService()
  const native = nativeSide()
  vi.stubGlobal('fetch', service.fetch)
  const store = createTokenStore()
  store.write(service.issue('A'))
  const prepared = prepare(native, service) ?? undefined
  const http = createHttpClient(SERVICE_BASE, store)
  const signIns: Array<Deferred<SignInTokens>> = []
  // As the program's sign-in: a cancel naming a sign-in ends that one, one naming none ends the first.
  const signInIds: Array<string | undefined> = []
  const cancels: Array<string | undefined> = []
  const channels: RealtimeCallbacks[] = []
  const session = createSession(http, {
    externalAuth: {
      start: (_returnTo, _reauthorize, signInId) => {
        const signIn = deferred<SignInTokens>()
        signIns.push(signIn)
        signInIds.push(signInId)
        return signIn.promise
      },
      cancel: (signInId) => {
        cancels.push(signInId)
        const at = signInId === undefined ? 0 : signInIds.indexOf(signInId)
        signIns[at]?.reject(new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED'))
      },
    },
    connect: (_http, callbacks) => {
      channels.push(callbacks)
      return { close: () => {} }
    },
    createUploads: createSessionUploadQueue({ previews: previewsAfterUpload }),
  })
  session.onFilesChanged(() => {})
  const transfer = createDesktopTransfer(session.api, { currentAccount: () => session.accountSession.value })
  initErrorReporter({
    endpoint: `${SERVICE_BASE}/telemetry/errors`,
    context: { edition: 'test', appVersion: '1', platform: 'linux' },
    getUserId: userIdFromToken,
    getRoute: () => '/files',
  })
  const toasts: string[] = []
  const feedback = createFeedback({ toasts: { add: (toast) => (toasts.push(toast.title ?? ''), 'toast'), close: () => {} } })
  const filesUploads = sessionUploads(session, transfer)!
  /** The files page's path from a selection to the queue (root folder). */
  const upload = (selection: UploadSelection) =>
    uploadSelection(selection, { ...feedback, submit: (accepted) => filesUploads.submit(accepted as UploadSelection, null), reload: async () => {}, refreshQuota: async () => {} })
  await session.restore()
  void restorePendingUploads(session, transfer)
  await wait()
  return { service, native, session, transfer, signIns, cancels, channels, toasts, upload, prepared }
}

export type World = Awaited<ReturnType<typeof world>>

/** When B's sign-in finishes, relative to the moment A's held work goes on. */
export type Moment = 'while signing out' | 'signed out, B not yet in' | 'B signed in'

export interface Case {
  name: string
  /** How A leaves: a switch from the settings, or the loss of its session followed by B's sign-in. */
  leaves?: 'switch' | 'loss'
  /** Sets the scene before the page starts; may hold work the page starts by itself. */
  prepare?: (native: Native, service: AccountService) => Prepared | void
  /** Starts A's work and brings it to the point where it waits; answers what lets it go on. */
  start(world: World): Promise<() => void | Promise<void>>
  /** While B is in (before A's return): what A's work left. */
  left?(world: World): void
  /** After A's next sign-in. */
  back?(world: World): void
}

export const file = (native: Native, path: string, size = 6, mimeType: string | null = 'application/octet-stream') => native.disk.set(path, { size, mimeType })
export const selectionOf = (native: Native, ...paths: string[]): UploadSelection => ({
  files: paths.map((path) => ({ source: native.fileInfo(path), path: [path.split('/').pop()!] })),
  directories: [],
})
/** A's upload of one file at `path`, held at its first part: the held part, to answer when the test says. */
export async function uploadHeldAtFirstPart(w: World, path: string) {
  file(w.native, path)
  const part = w.native.hold('put_part')
  void w.upload(selectionOf(w.native, path))
  await part.arrived
  return part
}
export const names = (service: AccountService, account: string) => service.drive(account).map((node) => node.name)

/** Requests of A's work that went out with another account's token, or with none. */
export const strayRequests = (service: AccountService) => service.log.filter((request) => request.account !== 'A' && !SESSION_REQUESTS.test(request.path))
