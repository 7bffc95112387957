import { ApiError } from '../api/errors'

/** The user cancelled the upload; never reported, never retried. */
export class UploadCancelledError extends Error {
  readonly code = 'UPLOAD_CANCELLED'

  constructor() {
    super('Upload cancelled')
    this.name = 'UploadCancelledError'
  }
}

/** One part attempt ran past its time limit; retried with a fresh connection and URL. */
export class UploadStallError extends Error {
  readonly code = 'UPLOAD_STALL'
  readonly status = 0
  readonly timeoutMs: number

  constructor(timeoutMs: number) {
    super('Upload stalled; retrying with a fresh connection')
    this.name = 'UploadStallError'
    this.timeoutMs = timeoutMs
  }
}

export function uploadInitInvalid(message: string): ApiError {
  return new ApiError(0, message, 'UPLOAD_INIT_INVALID')
}

export const INIT_MISSING_NODE = 'Upload init response is missing node'
export const INIT_MISSING_PARAMETERS = 'Upload init response is missing multipart parameters'
export const INIT_PART_COUNT_MISMATCH = 'Upload session part count does not match the file size'
export const PRESIGN_MISSING_URL = 'Upload presign response is missing part URL'

/** The local file is no longer the one hashed (its identity, size or times changed). */
export const SOURCE_CHANGED = 'UPLOAD_SOURCE_CHANGED'
/** The chosen path is a link now (or one of its folders is): nothing behind it was read. */
export const SOURCE_LINK = 'UPLOAD_SOURCE_LINK'
/** The chosen path holds no regular file now (a folder, a pipe): no retry can send it. */
export const SOURCE_NOT_FILE = 'UPLOAD_SOURCE_NOT_FILE'

export function sourceChangedError(): ApiError {
  return new ApiError(0, 'Local file changed since the previous upload', SOURCE_CHANGED)
}

// "<CODE>:<text>" as the native side rejects a local file that is not (or no longer) the one chosen.
const NATIVE_SOURCE_TEXT = new RegExp(`^(${SOURCE_CHANGED}|${SOURCE_LINK}|${SOURCE_NOT_FILE}):([\\s\\S]*)$`)

/**
 * Turns a native rejection about the local file into an `ApiError` with its code (a changed
 * file as `sourceChangedError`); anything else comes back unchanged.
 */
export function parseNativeSourceError(failure: unknown): unknown {
  if (typeof failure !== 'string') return failure
  const match = NATIVE_SOURCE_TEXT.exec(failure)
  if (!match) return failure
  const [, code, message] = match as unknown as [string, string, string]
  return code === SOURCE_CHANGED ? sourceChangedError() : new ApiError(0, message, code)
}

export function cleanupPendingError(): ApiError {
  return new ApiError(0, 'Upload stopped; server cleanup is pending', 'UPLOAD_CLEANUP_PENDING')
}

// "<CODE>:<field>:<message>" as the native part upload rejects; the message may span lines.
const NATIVE_UPLOAD_TEXT = /^(UPLOAD_NETWORK|UPLOAD_PART_FAILED):([a-z]+|[0-9]+):([\s\S]*)$/
const NETWORK_KINDS = new Set(['tls', 'reset', 'timeout'])

/**
 * Turns a native part-upload rejection text into an `ApiError`; anything else (the native
 * cancel text, the missing-ETag text, non-texts) comes back unchanged.
 */
export function parseNativeUploadError(failure: unknown): unknown {
  if (typeof failure !== 'string') return failure
  const match = NATIVE_UPLOAD_TEXT.exec(failure)
  if (!match) return parseNativeSourceError(failure)
  const [, code, field, message] = match as unknown as [string, string, string, string]
  if (code === 'UPLOAD_NETWORK') {
    const kind = NETWORK_KINDS.has(field) ? field : 'connect'
    return new ApiError(0, message || '网络请求失败，请稍后重试', kind === 'timeout' ? 'UPLOAD_TIMEOUT' : 'UPLOAD_NETWORK', { kind })
  }
  // A status must be a number; a worded field is not something object storage answered.
  if (!/^[0-9]+$/.test(field)) return failure
  const status = Number(field)
  return new ApiError(status, message || '分片上传失败', 'UPLOAD_PART_FAILED', { status })
}

export type UploadErrorCategory = 'timeout' | 'tls' | 'reset' | 'connect' | 'http' | 'permanent'

export interface UploadErrorClass {
  error: unknown
  category: UploadErrorCategory
  retryable: boolean
  status: number
  code: string
}

const RETRYABLE_WITHOUT_ANSWER = new Set(['NETWORK', 'UPLOAD_NETWORK', 'UPLOAD_TIMEOUT', 'UPLOAD_STALL', 'AUTH_TEMP_UNAVAILABLE'])

/** Sorts a failure of an upload step into retryable and permanent; the first matching rule wins. */
export function classifyUploadError(error: unknown): UploadErrorClass {
  if (error instanceof UploadStallError) {
    return { error, category: 'timeout', retryable: true, status: 0, code: 'UPLOAD_STALL' }
  }
  if (error instanceof ApiError) {
    if (error.status === 0) {
      const code = error.code ?? 'NETWORK'
      const kind = error.params?.kind
      const category: UploadErrorCategory = code === 'UPLOAD_TIMEOUT' || code === 'UPLOAD_STALL' ? 'timeout' : kind === 'tls' || kind === 'reset' ? kind : 'connect'
      return { error, category, retryable: RETRYABLE_WITHOUT_ANSWER.has(code), status: 0, code }
    }
    const status = error.status
    const retryable =
      status === 408 ||
      status === 429 ||
      status >= 500 ||
      error.code === 'UPLOAD_COMPLETING' ||
      // An expired or refused presigned part URL: the retry presigns that part afresh.
      (error.code === 'UPLOAD_PART_FAILED' && status === 403)
    return { error, category: 'http', retryable, status, code: error.code ?? `HTTP_${status}` }
  }
  if (error instanceof TypeError) {
    return { error, category: 'connect', retryable: true, status: 0, code: 'UPLOAD_NETWORK' }
  }
  if (typeof error === 'string') {
    const parsed = parseNativeUploadError(error)
    if (parsed instanceof ApiError) return classifyUploadError(parsed)
  }
  return { error, category: 'permanent', retryable: false, status: 0, code: 'UPLOAD_FAILED' }
}
