import type { PreviewRecord } from '../record'

/** The service operations preview generation needs (the `files` group of the service API). */
export interface PreviewApi {
  files: {
    claimPreviewLease(id: string, group: string): Promise<{ acquired: boolean; token: string | null }>
    releasePreviewLease(id: string, group: string, token: string): Promise<unknown>
    presignPreview(
      id: string,
      assets: Array<{ slot: string; contentType: string; size: number }>,
    ): Promise<{
      uploads: Array<{ slot: string; url: string; key: string }>
    }>
    updatePreview(id: string, preview: PreviewRecord): Promise<unknown>
    accessUrl(id: string): Promise<{ url: string }>
    /** A folder's children as the service holds them now (the current preview record of each). */
    list(parentId: string | null, skip: number, take: number): Promise<{ items: Array<{ id: string; preview?: unknown }>; total: number }>
  }
}

/** A local copy of a stored file (the transfer adapter's preview copy). */
export interface PreviewCopy {
  videoUrl: string
  image(mimeType: string): Promise<Blob>
  release(): Promise<void> | void
}

/** What every generation call is given: the service API and the PUT of one asset to its presigned address. */
export interface PreviewContext {
  api: PreviewApi
  put(url: string, contentType: string, blob: Blob): Promise<void>
  /** The account the file belongs to, named in error reports (the signed-in one when absent). */
  accountId?: string | null
  /** The account session the work is for: once it has ended, its queued work is dropped unread. */
  account?: { readonly ended: boolean } | null
  /** Makes a local copy of the stored file from its read address; `signal` stops the copy. */
  storedCopy?: (readUrl: string, signal: AbortSignal) => Promise<PreviewCopy>
}

/** The stored file a preview is made for, as the service answers it. */
export interface PreviewNode {
  id: string
  name: string
  /** The folder it is listed in (null: the root); where its current record is read. */
  parentId?: string | null
  size?: unknown
  mimeType?: string | null
  preview?: unknown
}

/** One generated picture or clip. */
export interface EncodedAsset {
  blob: Blob
  contentType: string
  width: number
  height: number
}

/**
 * The content cannot be previewed (unsupported type, does not decode, no picture): the only failure
 * that writes the failure record. Foreseen, so never sent to telemetry.
 */
export class ExpectedPreviewFailure extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'ExpectedPreviewFailure'
  }
}

/** Width and height of a picture, in pixels. */
export interface PictureSize {
  width: number
  height: number
}
