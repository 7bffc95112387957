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
  }
}

/** What every generation call is given: the service API and the PUT of one asset to its presigned address. */
export interface PreviewContext {
  api: PreviewApi
  put(url: string, contentType: string, blob: Blob): Promise<void>
  /** The account the file belongs to, named in error reports (the signed-in one when absent). */
  accountId?: string | null
}

/** The stored file a preview is made for, as the service answers it. */
export interface PreviewNode {
  id: string
  name: string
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

/** A foreseen refusal (unsupported type, undecodable source): never sent to telemetry. */
export class ExpectedPreviewFailure extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'ExpectedPreviewFailure'
  }
}
