import type { AccountSessionRef } from './account'
import type { HttpClient, RequestOptions } from './http'
import { bytesText, toBigInt } from './bytes'
import type {
  CreateShareBody,
  FileNode,
  ListFilesOptions,
  MoveManyAnswer,
  NodeList,
  PagedList,
  PreviewAssetRequest,
  PreviewLeaseAnswer,
  PreviewPresignAnswer,
  PurgeAnswer,
  Quota,
  Share,
  ShareList,
  ShareStatus,
  UploadedPart,
  UploadInitAnswer,
  UploadInitBody,
  UrlAnswer,
  UserRecord,
} from './types'

export interface HealthAnswer {
  edition?: string
  [key: string]: unknown
}

export interface ConnectivityTarget {
  id: string
  rttUrl?: string
  downloadUrl?: string
  uploadUrl?: string
}

export interface ConnectivityTargetsAnswer {
  targets: ConnectivityTarget[]
  presignExpiresIn?: number
}

/** Path segment for an id: always percent-encoded as a URI component. */
const seg = (id: string) => encodeURIComponent(id)

/** The path with the given parameters in the given order; absent values are left out. */
function withQuery(path: string, params: Array<[string, string | number | undefined | null]>): string {
  const query = new URLSearchParams()
  for (const [key, value] of params) if (value !== undefined && value !== null) query.append(key, String(value))
  const text = query.toString()
  return text ? `${path}?${text}` : path
}

const given = (value: string | null | undefined) => (value ? value : undefined)

/**
 * The service API: the one object through which pages, stores and background jobs reach the
 * service. Operations whose answer is ignored resolve with nothing and accept an empty 2xx body.
 * Given an account session, every request is made for it (see `RequestOptions.account`).
 */
export function createApi(client: HttpClient, account?: AccountSessionRef) {
  const http = account ? { request: <T>(path: string, options: RequestOptions = {}) => client.request<T>(path, { ...options, account }) } : client
  const none = { noAnswer: true } as const
  return {
    system: {
      health: () => http.request<HealthAnswer>('/health', { skipRefresh: true }),
    },
    connectivity: {
      targets: () => http.request<ConnectivityTargetsAnswer>('/connectivity/targets'),
    },
    auth: {
      me: () => http.request<UserRecord>('/auth/me'),
      /** Ends the service session of `refreshToken`; sent with `accessToken` when given, else the stored one. */
      logout: (refreshToken: string, accessToken?: string) =>
        http.request<void>('/auth/logout', { method: 'POST', body: { refreshToken }, skipRefresh: true, bearer: accessToken, ...none }),
    },
    files: {
      list: (parentId?: string | null, skip = 0, take = 100, options: ListFilesOptions = {}) => {
        const q = options.q?.trim()
        return http.request<NodeList>(
          withQuery('/files', [
            ['skip', skip],
            ['take', take],
            ['parentId', parentId],
            ['q', q ? q : undefined],
            ['match', given(options.match)],
            ['category', given(options.category)],
            ['cursor', given(options.cursor)],
            ['sort', given(options.sort)],
            ['order', given(options.order)],
            ['foldersFirst', options.foldersFirst ? 'true' : undefined],
          ]),
        )
      },
      presignPreview: (id: string, assets: PreviewAssetRequest[]) => http.request<PreviewPresignAnswer>(`/files/${seg(id)}/preview/presign`, { method: 'POST', body: { assets } }),
      updatePreview: (id: string, preview: unknown) => http.request<void>(`/files/${seg(id)}/preview`, { method: 'PATCH', body: { preview }, ...none }),
      claimPreviewLease: (id: string, group: string) => http.request<PreviewLeaseAnswer>(`/files/${seg(id)}/preview/lease`, { method: 'POST', body: { group } }),
      releasePreviewLease: (id: string, group: string, token: string) =>
        http.request<void>(`/files/${seg(id)}/preview/lease`, { method: 'DELETE', body: { group, token }, ...none }),
      usage: async () => normaliseQuota(await http.request<RawQuota>('/files/usage')),
      trash: (skip = 0, take = 100) =>
        http.request<PagedList<FileNode>>(
          withQuery('/files/trash', [
            ['skip', skip],
            ['take', take],
          ]),
        ),
      purgeTrash: (id: string) => http.request<PurgeAnswer>(`/files/trash/${seg(id)}`, { method: 'DELETE' }),
      purgeTrashBatch: (nodeIds: string[]) => http.request<PurgeAnswer>('/files/trash/purge', { method: 'POST', body: { nodeIds } }),
      purgeTrashAll: () => http.request<PurgeAnswer>('/files/trash/purge', { method: 'POST', body: { all: true } }),
      createFolder: (name: string, parentId?: string | null) => http.request<FileNode>('/files/folders', { method: 'POST', body: parentId ? { name, parentId } : { name } }),
      rename: (id: string, name: string) => http.request<FileNode>(`/files/${seg(id)}`, { method: 'PATCH', body: { name } }),
      move: (id: string, parentId: string | null) => http.request<FileNode>(`/files/${seg(id)}/move`, { method: 'POST', body: { parentId } }),
      moveMany: (ids: string[], parentId: string | null) => http.request<MoveManyAnswer>('/files/move', { method: 'POST', body: { ids, parentId } }),
      remove: (id: string) => http.request<void>(`/files/${seg(id)}`, { method: 'DELETE', ...none }),
      // The restored node (its name and parent may differ from the trashed one); an empty answer is accepted too.
      restore: (id: string) => http.request<FileNode | undefined>(`/files/${seg(id)}/restore`, { method: 'POST', ...none }),
      accessUrl: (id: string) => http.request<UrlAnswer>(`/files/${seg(id)}/access-url`),
      downloadUrl: (id: string) => http.request<{ url: string }>(`/files/${seg(id)}/download-url`),
    },
    shares: {
      current: (nodeIds: string[]) => http.request<{ items: Share[] }>('/shares/current', { method: 'POST', body: { nodeIds } }),
      activeForNode: (id: string) => http.request<{ items: Share[] }>(`/shares/node/${seg(id)}/active`),
      create: (body: CreateShareBody) => http.request<Share>('/shares', { method: 'POST', body: shareBody(body) }),
      list: (status?: ShareStatus | null, skip = 0, take = 50) =>
        http.request<ShareList>(
          withQuery('/shares', [
            ['skip', skip],
            ['take', take],
            ['status', given(status)],
          ]),
        ),
      copyCredentials: (id: string) => http.request<{ password: string | null }>(`/shares/${seg(id)}/copy`),
      revoke: (id: string) => http.request<void>(`/shares/${seg(id)}`, { method: 'DELETE', ...none }),
    },
    uploads: {
      init: (body: UploadInitBody) => http.request<UploadInitAnswer>('/uploads/init', { method: 'POST', body: uploadInitBody(body) }),
      listParts: (sessionId: string) => http.request<{ parts: UploadedPart[] }>(`/uploads/${seg(sessionId)}/parts`),
      presign: (sessionId: string, partNumbers: number[]) =>
        http.request<{ parts: Array<{ partNumber: number; url: string }> }>(`/uploads/${seg(sessionId)}/parts`, {
          method: 'POST',
          body: { partNumbers },
        }),
      complete: (sessionId: string, parts: UploadedPart[]) => http.request<{ node: FileNode }>(`/uploads/${seg(sessionId)}/complete`, { method: 'POST', body: { parts } }),
      abort: (sessionId: string) => http.request<void>(`/uploads/${seg(sessionId)}`, { method: 'DELETE', ...none }),
    },
  }
}

export type Api = ReturnType<typeof createApi>

/** Keys in the documented order; `startsAt` only when a start is set. */
function shareBody(body: CreateShareBody): Record<string, unknown> {
  const out: Record<string, unknown> = { nodeId: body.nodeId, password: body.password ?? null }
  if (body.startsAt) out.startsAt = body.startsAt
  out.expiresAt = body.expiresAt ?? null
  out.allowDownload = body.allowDownload
  return out
}

/** `parentId` is left out at the root. */
function uploadInitBody(body: UploadInitBody): Record<string, unknown> {
  const out: Record<string, unknown> = { clientRequestId: body.clientRequestId }
  if (body.parentId) out.parentId = body.parentId
  out.name = body.name
  out.size = body.size
  out.sha256 = body.sha256
  out.mimeType = body.mimeType
  return out
}

type RawQuota = Partial<Omit<Quota, 'organization'>> & { organization?: Quota['organization'] }

/**
 * `personalOverBytes` stays when present, else it is the negated `freeBytes` when that is
 * negative, else "0"; `organization` is null when absent. Without `freeBytes` the answer is unusable.
 */
export function normaliseQuota(raw: RawQuota): Quota {
  if (raw === null || typeof raw !== 'object' || raw.freeBytes === undefined || raw.freeBytes === null) {
    throw new TypeError('usage answer without freeBytes')
  }
  const free = toBigInt(raw.freeBytes)
  const personalOverBytes = raw.personalOverBytes !== undefined && raw.personalOverBytes !== null ? String(raw.personalOverBytes) : free < 0n ? bytesText(-free) : '0'
  return {
    ...(raw as Quota),
    freeBytes: String(raw.freeBytes),
    personalOverBytes,
    organization: raw.organization ?? null,
  }
}
