// The service's multipart upload operations as the engine uses them (the "uploads" group of
// the service API object).

/** A stored node as the service answers it; the engine passes it on untouched. */
export type StoredNode = { id: string; name: string; [key: string]: unknown }

export interface UploadInitBody {
  clientRequestId: string
  /** Absent for the root. */
  parentId?: string | null
  name: string
  size: number
  /** 64 lower-case hexadecimal digits. */
  sha256: string
  mimeType?: string
}

export interface UploadInitAnswer<N extends StoredNode = StoredNode> {
  instant?: boolean
  node?: N
  sessionId?: string
  partSize?: number
  totalParts?: number
  presignExpires?: number
}

export interface UploadPartRecord {
  partNumber: number
  etag: string
}

export interface ListedPartsAnswer {
  parts?: Array<{ partNumber?: unknown; etag?: unknown }>
}

export interface PresignAnswer {
  parts?: Array<{ partNumber?: unknown; url?: unknown }>
}

export interface CompleteAnswer<N extends StoredNode = StoredNode> {
  node: N
}

export interface UploadsService<N extends StoredNode = StoredNode> {
  init(body: UploadInitBody): Promise<UploadInitAnswer<N>>
  listParts(sessionId: string): Promise<ListedPartsAnswer>
  presign(sessionId: string, partNumbers: number[]): Promise<PresignAnswer>
  complete(sessionId: string, parts: UploadPartRecord[]): Promise<CompleteAnswer<N>>
  abort(sessionId: string): Promise<void>
}

/** What a run keeps so that a failed upload can resume. */
export interface UploadSession {
  sessionId: string
  partSize: number
  totalParts: number
  /** Seconds; absent counts as 3600. */
  presignExpires?: number
  /** The file's digest when the session was opened. */
  sha256?: string
  /** Set once the commit has begun: complete with `parts` on resume. */
  readyToComplete?: boolean
  parts?: UploadPartRecord[]
}
