import { AccountLeftError, type AccountSessionRef } from '../api/account'
import { toastManager } from '../components/toast'
import { translate } from '../i18n'
import { convertFileSrc, invoke, listen, openDialog, saveDialog, WINDOW_EVENTS, type Unlisten } from '../platform'
import { reportError } from '../telemetry/reporter'
import { createUploadControl, parseNativeUploadError, uploadFile, type UploadableFile } from '../upload'
import { parseNativeSourceError, sourceChangedError } from '../upload/errors'
import type { UploadsService } from '../upload/service'
import { toByteBuffer } from './bytes'
import { runDesktopDownload } from './downloads'
import type { DropHandlers, FileInfo, Transfer, UploadedFile, UploadItem, UploadSelection } from './index'

/** The service operations the adapter needs. */
export interface TransferApi {
  uploads: UploadsService
  files: { downloadUrl(id: string): Promise<{ url: string }> }
}

export interface DesktopTransferOptions {
  /**
   * The account session signed in now (the program's adapter has one). Every pick, drop and
   * download then belongs to the account signed in when it begins, and is refused at once with
   * `AccountLeftError` while nobody is.
   */
  currentAccount?: () => (AccountSessionRef & { readonly api: TransferApi }) | null
}

/** Largest local file handed to the page whole, for image previews. */
export const PREVIEW_READ_MAX_BYTES = 67_108_864

interface ScanEntry extends FileInfo {
  relativePath: string[]
}

interface ScanResult {
  files: ScanEntry[]
  directories: string[][]
  /** Paths left out: links inside a folder, pipes, devices, links that lead nowhere. */
  skipped?: string[]
}

const emptySelection = (): UploadSelection => ({ files: [], directories: [] })

/** A dialog answers null, one path or a list of paths. */
function dialogPaths(answer: string | string[] | null): string[] {
  if (answer === null || answer === undefined) return []
  return Array.isArray(answer) ? answer : [answer]
}

/** Names at most this many of the skipped items; the count covers them all. */
const SKIPPED_NAMES_SHOWN = 5

/** Nothing the user chose is left out silently. */
function tellSkipped(skipped: string[]): void {
  if (skipped.length === 0) return
  const names = skipped.slice(0, SKIPPED_NAMES_SHOWN).map((path) => path.split('/').pop() || path)
  const more = skipped.length > SKIPPED_NAMES_SHOWN ? ' …' : ''
  toastManager.add({
    status: 'info',
    title: translate('transfer.skippedItems', { count: skipped.length }),
    description: names.join(', ') + more,
  })
}

async function scanSelection(paths: string[]): Promise<UploadSelection> {
  const scan = await invoke<ScanResult>('scan_upload_paths', { paths })
  tellSkipped(scan.skipped ?? [])
  return {
    files: scan.files.map(({ relativePath, ...source }): UploadItem => ({ source, path: relativePath })),
    directories: scan.directories,
  }
}

/** A dot and 1 to 8 ASCII letters or digits ending the name, lower-cased; else none. */
export function previewExtension(displayName: string): string {
  const match = /\.([A-Za-z0-9]{1,8})$/.exec(displayName)
  return match ? `.${match[1]!.toLowerCase()}` : ''
}

function reportRecordFailure(failure: unknown): void {
  reportError(failure instanceof Error ? failure : new Error(String(failure)), { source: 'feature:upload-restore' })
}

async function readLocalBlob(path: string, mimeType: string): Promise<Blob> {
  const bytes = toByteBuffer(await invoke('read_file_bytes', { path, maxBytes: PREVIEW_READ_MAX_BYTES }))
  return new Blob([bytes], { type: mimeType })
}

/**
 * Whether the file at the path is still the one the upload hashed and sent: the same identity and
 * size, looked at following no link. Anything else (edited, replaced, a link, gone) is not.
 */
async function stillUploaded(file: UploadedFile): Promise<boolean> {
  try {
    const now = await invoke<FileInfo & { identity: string }>('file_info', { path: file.path, noFollow: true })
    return now.identity === file.identity && now.size === file.size
  } catch {
    return false
  }
}

/**
 * The program runs every command as a task of its own, so two records sent one after the other
 * can land in either order. A settle that lands before its registration would leave a pending
 * row behind for good: the record operations of one task therefore run strictly one after the
 * other, each sent when the one before has been answered.
 */
function createRecordLine() {
  const tails = new Map<string, Promise<void>>()
  return (taskId: string, operation: () => Promise<unknown>): Promise<void> => {
    const tail = (tails.get(taskId) ?? Promise.resolve()).then(operation).then(() => undefined, reportRecordFailure)
    tails.set(taskId, tail)
    void tail.then(() => {
      if (tails.get(taskId) === tail) tails.delete(taskId)
    })
    return tail
  }
}

/** The file name alone (no folder part, no absolute path), as a save dialog should suggest it. */
export function bareFileName(name: string): string {
  const last =
    name
      .split(/[\\/]/)
      .filter((segment) => segment !== '')
      .pop() ?? ''
  // eslint-disable-next-line no-control-regex -- a file name loses its control characters
  const clean = last.replace(/[\u0000-\u001f]/g, '')
  return clean.trim() === '' || clean === '.' || clean === '..' ? 'download' : clean
}

/**
 * The desktop transfer adapter: pickers, drops, previews' reads and writes, uploads through the
 * engine and in-program downloads, each as the program's native commands.
 */
export function createDesktopTransfer(api: TransferApi, accounts: DesktopTransferOptions = {}): Transfer {
  const record = createRecordLine()
  /**
   * The account session work begun now belongs to; null for an adapter without account
   * sessions. Nothing is begun for nobody: it would be handed to whoever signs in next.
   */
  const beginning = () => {
    if (!accounts.currentAccount) return null
    const account = accounts.currentAccount()
    if (!account || account.ended) throw new AccountLeftError()
    return account
  }
  /** Notes who is choosing now; the returned function marks the finished selection as theirs. */
  const choosing = () => {
    const account = beginning()
    return (selection: UploadSelection): UploadSelection => (account ? { ...selection, chosenBy: account } : selection)
  }
  return {
    downloadInApp: true,

    async pick() {
      const chosen = choosing()
      const paths = dialogPaths(await openDialog({ multiple: true, directory: false, title: translate('transfer.pickTitle') }))
      if (paths.length === 0) return emptySelection()
      // One path that is no file (a folder, a pipe, gone) is refused alone, and the user is told.
      const looks = await Promise.allSettled(paths.map((path) => invoke<FileInfo>('file_info', { path })))
      const infos = looks.flatMap((look) => (look.status === 'fulfilled' ? [look.value] : []))
      const refused = paths.filter((_, at) => looks[at]!.status === 'rejected')
      if (infos.length === 0) throw (looks[0] as PromiseRejectedResult).reason
      tellSkipped(refused)
      return chosen({ files: infos.map((source) => ({ source, path: [source.name] })), directories: [] })
    },

    async pickDirectory() {
      const chosen = choosing()
      const paths = dialogPaths(await openDialog({ multiple: true, directory: true, title: translate('transfer.pickDirectoryTitle') }))
      if (paths.length === 0) return emptySelection()
      return chosen(await scanSelection(paths))
    },

    onDrop(handlers: DropHandlers) {
      let unsubscribed = false
      const unlistens: Unlisten[] = []
      const keep = (pending: Promise<Unlisten>) =>
        pending.then(
          (unlisten) => {
            // Unsubscribed before the subscription was in place: remove it now.
            if (unsubscribed) unlisten()
            else unlistens.push(unlisten)
          },
          (failure) => reportError(failure, { source: 'feature:file-drop' }),
        )
      keep(listen(WINDOW_EVENTS.dragEnter, () => handlers.hovering(true)))
      keep(listen(WINDOW_EVENTS.dragLeave, () => handlers.hovering(false)))
      keep(
        listen<{ paths: string[] }>(WINDOW_EVENTS.dragDrop, ({ payload }) => {
          handlers.hovering(false)
          let chosen: ReturnType<typeof choosing>
          try {
            chosen = choosing()
          } catch (refused) {
            handlers.error(refused)
            return
          }
          scanSelection(payload.paths).then(
            (selection) => handlers.drop(chosen(selection)),
            (reason) => handlers.error(reason),
          )
        }),
      )
      return () => {
        unsubscribed = true
        for (const unlisten of unlistens.splice(0)) unlisten()
      }
    },

    async previewImage(file, mimeType) {
      // The read cannot be tied to the file's identity: the file must be the uploaded one right
      // before and right after it, or the bytes read may be another file's.
      if (!(await stillUploaded(file))) return null
      const bytes = await readLocalBlob(file.path, mimeType)
      return (await stillUploaded(file)) ? bytes : null
    },

    async putPreviewObject(url, contentType, blob) {
      const bytes = new Uint8Array(await blob.arrayBuffer())
      await invoke('put_object_bytes', bytes, { headers: { 'x-put-url': url, 'x-content-type': contentType } })
    },

    async readRemote(url, maxBytes) {
      return toByteBuffer(await invoke('read_remote_bytes', { url, maxBytes }))
    },

    async readRemoteRange(url, start, end) {
      return toByteBuffer(await invoke('read_remote_range', { url, start, end }))
    },

    async remotePreviewSource(url, displayName, signal) {
      const fileName = crypto.randomUUID() + previewExtension(displayName)
      // The copy runs under a task id of its own, so that the signal can stop it.
      const taskId = crypto.randomUUID()
      const stop = () => void invoke('cancel_download', { taskId }).catch(() => undefined)
      signal?.addEventListener('abort', stop, { once: true })
      let path: string
      try {
        path = await invoke<string>('download_preview_source', { url, fileName, taskId })
      } finally {
        signal?.removeEventListener('abort', stop)
      }
      const release = () =>
        invoke('remove_preview_source', { path }).then(
          () => undefined,
          () => undefined,
        )
      try {
        await invoke('allow_asset_read', { path })
      } catch (failure) {
        await release()
        throw failure
      }
      return {
        videoUrl: convertFileSrc(path, 'asset'),
        image: (mimeType: string) => readLocalBlob(path, mimeType),
        release,
      }
    },

    async previewVideoSource(file) {
      try {
        // Only the file as it was uploaded: an edited or replaced one is not the stored video.
        if (!(await stillUploaded(file))) return null
        await invoke('allow_asset_read', { path: file.path })
      } catch {
        return null
      }
      return { url: convertFileSrc(file.path, 'asset'), release: () => {} }
    },

    async upload(source, parentId, onProgress, control = createUploadControl(), resume, options) {
      const taskId = control.id
      // The task key stops hashing and every part upload of the file at once.
      let cancelCall: Promise<unknown> | null = null
      const cancelTask = () => {
        cancelCall ??= invoke('cancel_upload', { taskId }).catch(() => {})
      }
      control.signal.addEventListener('abort', cancelTask)

      const file = createUploadableFile(source, taskId)
      // The record keeps the session and the identity of the file it was opened for: after a
      // restart, a file changed meanwhile has that session aborted.
      const onSession = (session: { sessionId: string }) => {
        const sourceIdentity = file.identity()
        if (sourceIdentity === null) return
        void record(taskId, () =>
          invoke('register_upload_task', {
            taskId,
            localPath: sourcePath(source),
            parentId,
            clientRequestId: control.clientRequestId,
            sessionId: session.sessionId,
            sourceIdentity,
          }),
        )
      }
      try {
        // With account sessions, an upload goes only through the session of the account it belongs to.
        const through = options?.api ?? (accounts.currentAccount ? null : api)
        if (!through) throw new AccountLeftError()
        const node = await uploadFile(through, file, parentId, (percent) => onProgress({ percent }), control, resume, { ...options, onSession })
        const storedFrom = file.taken()
        if (storedFrom) options?.onStoredFrom?.(storedFrom)
        return node
      } finally {
        control.signal.removeEventListener('abort', cancelTask)
        if (cancelCall) await cancelCall
        // No part of the task is in flight any more: its registry keys can go.
        await invoke('finish_upload', { taskId }).catch(() => {})
      }
    },

    async download(node) {
      // The download belongs to the account signed in when it is asked for, before the save
      // dialog: a fresh address is only ever asked for in its name.
      const account = beginning()
      const owner = account ? account.api : api
      const dest = await saveDialog({ defaultPath: bareFileName(node.name), title: translate('transfer.saveTitle') })
      if (dest === null || dest === undefined) return
      const { url } = await owner.files.downloadUrl(node.id)
      const size = node.size === undefined || node.size === null ? null : Number(node.size)
      void runDesktopDownload({
        name: node.name,
        size: Number.isFinite(size) ? size : null,
        url,
        dest,
        refreshUrl: async () => (await owner.files.downloadUrl(node.id)).url,
        ...(account ? { accountId: account.accountId } : {}),
      })
    },

    trackUpload({ id, parentId, clientRequestId, source }) {
      return record(id, () => invoke('register_upload_task', { taskId: id, localPath: sourcePath(source), parentId, clientRequestId }))
    },

    settleUpload(taskId, outcome) {
      void record(taskId, () => invoke('settle_upload_task', { taskId, outcome }))
    },
  }
}

/** The path an upload opens, following no link: the one resolved when the file was chosen. */
export function sourcePath(source: FileInfo): string {
  return source.realPath ?? source.path
}

interface SourceSnapshot {
  sha256: string
  size: number
  identity: string
}

/**
 * The engine's view of a local file under the upload's task key. Hashing stops through the
 * task key (cancelled by the adapter), not through the engine's signal. The file is taken at
 * the snapshot (digest, size and identity from one open file); every part is read from that
 * file only, and it must still be untouched before the upload completes.
 */
export function createUploadableFile(source: FileInfo, taskId: string): UploadableFile & { identity(): string | null; taken(): UploadedFile | null } {
  const path = sourcePath(source)
  let taken: UploadedFile | null = null
  const native = async <T>(command: string, args: Record<string, unknown>): Promise<T> => {
    try {
      return await invoke<T>(command, args)
    } catch (failure) {
      throw parseNativeSourceError(failure)
    }
  }
  return {
    name: source.name,
    size: source.size,
    mimeType: source.mimeType ?? undefined,
    sha256: () => native<string>('hash_file', { path, taskId }),
    async snapshot() {
      taken = null
      // A file an earlier run opened a session for, changed since: that session was aborted.
      // Told once: a retry takes the file as it is.
      if (source.changedSinceRecord) {
        source.changedSinceRecord = false
        throw sourceChangedError()
      }
      const look = await native<SourceSnapshot>('hash_file', { path, taskId, snapshot: true })
      taken = { path, size: look.size, identity: look.identity }
      return { sha256: look.sha256, size: look.size }
    },
    async verify() {
      if (taken === null) return
      const now = await native<FileInfo & { identity: string }>('file_info', { path, noFollow: true })
      if (now.identity !== taken.identity) throw sourceChangedError()
    },
    putPart: (url, start, end, signal) => putPart(path, taken?.identity ?? null, taskId, url, start, end, signal),
    identity: () => taken?.identity ?? null,
    /** The file as the last snapshot took it: what was hashed and sent. */
    taken: () => taken,
  }
}

/**
 * One part attempt under its own attempt key. A cancel of the attempt, when one is sent, is
 * awaited before `finish_upload_part`, which always ends the attempt.
 */
async function putPart(path: string, identity: string | null, taskId: string, url: string, start: number, end: number, signal: AbortSignal): Promise<string> {
  if (signal.aborted) throw signal.reason
  const attemptId = crypto.randomUUID()
  let cancelCall: Promise<unknown> | null = null
  const cancelAttempt = () => {
    cancelCall ??= invoke('cancel_upload_attempt', { taskId, attemptId }).catch(() => {})
  }
  signal.addEventListener('abort', cancelAttempt)
  try {
    if (signal.aborted) {
      // The attempt key must already be cancelled when the upload starts.
      cancelAttempt()
      await cancelCall
    }
    try {
      return await invoke<string>('put_part', { path, url, start, end, taskId, attemptId, ...(identity === null ? {} : { identity }) })
    } catch (failure) {
      throw parseNativeUploadError(failure)
    }
  } finally {
    signal.removeEventListener('abort', cancelAttempt)
    if (cancelCall) await cancelCall
    await invoke('finish_upload_part', { taskId, attemptId }).catch(() => {})
  }
}
