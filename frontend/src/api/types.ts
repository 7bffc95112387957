// Records the service answers with, as far as the front end reads them. Fields beyond these
// are the service's; records are kept whole.
import type { ByteCount } from './bytes'

export type NodeType = 'FILE' | 'FOLDER'

export interface FileNode {
  id: string
  name: string
  type: NodeType
  parentId: string | null
  /** Slash-separated; tells a folder's descendants. */
  path?: string
  size?: ByteCount | null
  mimeType?: string | null
  /** The preview record written by preview generation. */
  preview?: unknown
  /** System-protected folder. */
  protected?: boolean
  protectedRole?: string | null
  createdAt?: string
  updatedAt?: string
  /** Set in the trash. */
  deletedAt?: string | null
  [key: string]: unknown
}

export type ShareStatus = 'PENDING' | 'ACTIVE' | 'EXPIRED' | 'REVOKED' | 'BLOCKED' | 'SOURCE_MISSING'

export interface Share {
  id: string
  token: string
  nodeId: string
  rootType?: NodeType
  rootName?: string
  file?: FileNode | null
  status: ShareStatus
  startsAt?: string | null
  expiresAt?: string | null
  revokedAt?: string | null
  blockedAt?: string | null
  blockedReason?: string | null
  allowDownload: boolean
  password?: string | null
  viewCount?: number
  downloadCount?: number
  createdAt?: string
  [key: string]: unknown
}

export interface UserRecord {
  id?: string
  nickname?: string
  [key: string]: unknown
}

export interface OrganizationQuota {
  name: string
  frozen: boolean
  poolQuotaBytes: string
  poolUsedBytes: string
  poolOverBytes: string
  myPoolBytes: string
}

/** The quota, every byte count as decimal text. */
export interface Quota {
  quotaBytes: string
  usedBytes: string
  reservedBytes: string
  freeBytes: string
  personalOverBytes: string
  organization: OrganizationQuota | null
}

/** Offset page. */
export interface PagedList<T> {
  items: T[]
  total: number
}

/** Offset page that may continue with a cursor (search). */
export interface NodeList extends PagedList<FileNode> {
  nextCursor?: string | null
}

export interface ShareList extends PagedList<Share> {
  // Counts per status, and ALL for every share.
  counts: Partial<Record<ShareStatus | 'ALL', number>>
}

export interface PurgeAnswer {
  affected: number
  freedBytes: ByteCount
}

export interface MoveManyAnswer {
  items: Array<{ id: string; ok: boolean; node?: FileNode | null; error?: unknown }>
  moved: number
}

export interface UrlAnswer {
  url: string
  /** Seconds; may be absent. */
  expiresIn?: number
}

export interface PreviewAssetRequest {
  slot: string
  contentType: string
  size: number
}

export interface PreviewPresignAnswer {
  uploads: Array<{ slot: string; url: string; key: string }>
}

export interface PreviewLeaseAnswer {
  acquired: boolean
  token: string | null
}

export interface CreateShareBody {
  nodeId: string
  /** null for none. */
  password: string | null
  /** Only when a start is set. */
  startsAt?: string
  /** null for never. */
  expiresAt: string | null
  allowDownload: boolean
}

export interface UploadInitBody {
  clientRequestId: string
  /** Left out at the root. */
  parentId?: string | null
  name: string
  size: ByteCount
  /** 64 lower-case hex characters. */
  sha256: string
  mimeType?: string | null
}

export type UploadInitAnswer = { instant: true; node: FileNode } | { instant?: false; sessionId: string; partSize: number; totalParts: number; presignExpires: number }

export interface UploadedPart {
  partNumber: number
  etag: string
}

export interface ListFilesOptions {
  q?: string | null
  match?: string | null
  category?: string | null
  cursor?: string | null
  sort?: string | null
  order?: string | null
  foldersFirst?: boolean
}
