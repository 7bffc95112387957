import { inject, type InjectionKey } from 'vue'
import type { AccountSessionRef } from '../api/account'
import { DesktopUnavailableError } from '../platform'
import type { UploadControl, UploadOptions } from '../upload'
import type { StoredNode, UploadSession, UploadsService } from '../upload/service'

// The transfer adapter: the only path by which file bytes leave or reach the page. Every
// operation turns into native commands of the desktop program (see ./desktop.ts).

/** A local file as the program describes it. */
export interface FileInfo {
  /** Absolute local path. */
  path: string
  /** Last path component. */
  name: string
  size: number
  mimeType: string | null
  /**
   * The path with the links the user chose resolved when it was chosen: an upload opens it
   * following no link, so a link swapped in later is refused (absent: `path`).
   */
  realPath?: string
  /**
   * Set on a file an earlier run had opened an upload session for, when the file is no longer
   * the one that session was opened for: its run fails at once as changed.
   */
  changedSinceRecord?: boolean
}

/**
 * A local file as an upload took it at its turn: the one look whose bytes were hashed and sent,
 * so the bytes that were stored while the file still has this identity.
 */
export interface UploadedFile {
  /** The path the upload opened, following no link. */
  path: string
  size: number
  /** Device, inode, size, modification and change times of the file that was hashed and sent. */
  identity: string
}

/** One file chosen for upload. */
export interface UploadItem {
  source: FileInfo
  /** Relative path as name segments, the file name last. */
  path: string[]
  /** Only when the upload queue re-submits a stored task. */
  clientRequestId?: string
  taskId?: string
  /**
   * Only for a stored task whose file cannot be used now (a link on its path, no regular file):
   * why. Its run fails at once with it; nothing of the file is read.
   */
  unusable?: unknown
}

/** What a pick, folder pick or drop yields. */
export interface UploadSelection {
  files: UploadItem[]
  /** Relative folder paths, each a list of name segments. */
  directories: string[][]
  /**
   * The account session signed in when the user began to choose (opened the picker, dropped
   * the files): the selection is that account's work, and nobody else's if it signs out first.
   */
  chosenBy?: AccountSessionRef
}

export interface DropHandlers {
  hovering(active: boolean): void
  drop(selection: UploadSelection): void
  error(reason: unknown): void
}

export interface RemotePreviewSource {
  /** Asset URL of the local copy. */
  videoUrl: string
  /** The copy's bytes as a blob of the given type. */
  image(mimeType: string): Promise<Blob>
  /** Removes the copy; never fails. */
  release(): Promise<void>
}

export interface LocalVideoSource {
  url: string
  release(): void
}

/** The engine's options, and the API an account's upload goes through. */
export interface TransferUploadOptions extends UploadOptions {
  /** The account session's API (the adapter's own when absent). */
  api?: { uploads: UploadsService }
  /** Told, once the file is stored, of the local file as the run took it (what was hashed and sent). */
  onStoredFrom?: (file: UploadedFile) => void
}

export interface TrackedUpload {
  id: string
  parentId: string | null
  clientRequestId: string
  source: FileInfo
}

export type UploadOutcome = 'done' | 'cancelled' | 'failed' | 'dismissed'

/** A stored file to download: its id, name and size (a decimal text from the service, or absent). */
export interface DownloadableNode {
  id: string
  name: string
  size?: string | number | bigint | null
}

export interface Transfer {
  /** Downloads run inside the program. */
  readonly downloadInApp: boolean
  pick(): Promise<UploadSelection>
  pickDirectory(): Promise<UploadSelection>
  /** Subscribes to file drops on the window; returns the unsubscribe function. */
  onDrop(handlers: DropHandlers): () => void
  /** The uploaded file's bytes, read while it is still the file uploaded (its identity and size); else null. */
  previewImage(file: UploadedFile, mimeType: string): Promise<Blob | null>
  putPreviewObject(url: string, contentType: string, blob: Blob): Promise<void>
  readRemote(url: string, maxBytes: number): Promise<ArrayBuffer>
  /** `end` is inclusive. */
  readRemoteRange(url: string, start: number, end: number): Promise<ArrayBuffer>
  /** A local copy of a stored file; `signal` stops the copy while it downloads. */
  remotePreviewSource(url: string, displayName: string, signal?: AbortSignal): Promise<RemotePreviewSource>
  /** The local file for reading frames, while it is still the file uploaded (its identity and size); else null. */
  previewVideoSource(file: UploadedFile): Promise<LocalVideoSource | null>
  upload(
    source: FileInfo,
    parentId: string | null,
    onProgress: (progress: { percent: number }) => void,
    control: UploadControl,
    resume: UploadSession | null,
    options?: TransferUploadOptions,
  ): Promise<StoredNode>
  /** Resolves once the download has started (or the save dialog was cancelled). */
  download(node: DownloadableNode): Promise<void>
  /**
   * Fire-and-forget: failures go to the error reporter. The promise (which never rejects) tells
   * when the program has answered the record, for a caller that must not go on before it.
   */
  trackUpload(record: TrackedUpload): Promise<void>
  settleUpload(taskId: string, outcome: UploadOutcome): void
}

export const TRANSFER_KEY: InjectionKey<Transfer> = Symbol('tessaro.transfer')

export function useTransfer(): Transfer {
  const transfer = inject(TRANSFER_KEY, undefined)
  if (!transfer) throw new Error('useTransfer() 必须在宿主 provide(TRANSFER_KEY, transfer) 之后调用')
  return transfer
}

/**
 * The adapter outside the desktop program: a plain web page has no way to local files or to
 * the program's transfers, so every operation fails with `DesktopUnavailableError`.
 */
export function createWebTransfer(): Transfer {
  const unavailable = (what: string) => () => Promise.reject(new DesktopUnavailableError(what))
  return {
    downloadInApp: false,
    pick: unavailable('pick'),
    pickDirectory: unavailable('pickDirectory'),
    onDrop: () => () => {},
    previewImage: unavailable('previewImage'),
    putPreviewObject: unavailable('putPreviewObject'),
    readRemote: unavailable('readRemote'),
    readRemoteRange: unavailable('readRemoteRange'),
    remotePreviewSource: unavailable('remotePreviewSource'),
    previewVideoSource: () => Promise.resolve(null),
    upload: unavailable('upload'),
    download: unavailable('download'),
    // Nothing to record where nothing can be uploaded.
    trackUpload: () => Promise.resolve(),
    settleUpload: () => {},
  }
}
