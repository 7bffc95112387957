import { describe, expect, it } from 'vitest'
import { ApiError } from '../src/api'
import { classifyUploadError, parseNativeUploadError, UploadCancelledError, UploadStallError } from '../src/upload'

describe('parseNativeUploadError', () => {
  it.each([
    ['UPLOAD_NETWORK:tls:网络请求失败，请稍后重试', 0, '网络请求失败，请稍后重试', 'UPLOAD_NETWORK', { kind: 'tls' }],
    ['UPLOAD_NETWORK:reset:网络请求失败，请稍后重试', 0, '网络请求失败，请稍后重试', 'UPLOAD_NETWORK', { kind: 'reset' }],
    ['UPLOAD_NETWORK:timeout:slow', 0, 'slow', 'UPLOAD_TIMEOUT', { kind: 'timeout' }],
    ['UPLOAD_NETWORK:dns:no such host', 0, 'no such host', 'UPLOAD_NETWORK', { kind: 'connect' }],
    ['UPLOAD_NETWORK:connect:', 0, '网络请求失败，请稍后重试', 'UPLOAD_NETWORK', { kind: 'connect' }],
    ['UPLOAD_PART_FAILED:503:', 503, '分片上传失败', 'UPLOAD_PART_FAILED', { status: 503 }],
    ['UPLOAD_PART_FAILED:403:分片上传失败', 403, '分片上传失败', 'UPLOAD_PART_FAILED', { status: 403 }],
    ['UPLOAD_PART_FAILED:500:first line\nsecond line', 500, 'first line\nsecond line', 'UPLOAD_PART_FAILED', { status: 500 }],
    ['UPLOAD_SOURCE_CHANGED:本地文件已变化：/a', 0, 'Local file changed since the previous upload', 'UPLOAD_SOURCE_CHANGED', undefined],
    ['UPLOAD_SOURCE_LINK:已被替换为链接：/a', 0, '已被替换为链接：/a', 'UPLOAD_SOURCE_LINK', undefined],
    ['UPLOAD_SOURCE_NOT_FILE:不是文件：/a', 0, '不是文件：/a', 'UPLOAD_SOURCE_NOT_FILE', undefined],
  ])('%j becomes an ApiError', (text, status, message, code, params) => {
    const parsed = parseNativeUploadError(text)
    expect(parsed).toBeInstanceOf(ApiError)
    expect(parsed).toMatchObject({ status, message, code, params })
  })

  it.each([
    '上传已取消',
    '对象存储未返回 ETag（请检查 R2 桶 CORS 是否 exposeHeaders: ETag）',
    '文件读写失败',
    'UPLOAD_NETWORK:TLS:capital field',
    'UPLOAD_NETWORK:tls1:mixed field',
    'UPLOAD_NETWORK::empty field',
    'UPLOAD_PART_FAILED:abc:a status that is no number',
    'prefix UPLOAD_PART_FAILED:500:not at the start',
    'UPLOAD_PART_FAILED:500',
  ])('%j stays a plain text', (text) => {
    expect(parseNativeUploadError(text)).toBe(text)
  })

  it('returns other values unchanged', () => {
    const error = new Error('x')
    expect(parseNativeUploadError(error)).toBe(error)
    expect(parseNativeUploadError(undefined)).toBeUndefined()
  })
})

describe('classifyUploadError', () => {
  it.each([
    ['a stall', new UploadStallError(60000), 'timeout', true, 0, 'UPLOAD_STALL'],
    ['no answer', new ApiError(0, 'failed to fetch', 'NETWORK'), 'connect', true, 0, 'NETWORK'],
    ['no answer without a code', new ApiError(0, 'x'), 'connect', true, 0, 'NETWORK'],
    ['renewal unavailable', new ApiError(0, 'x', 'AUTH_TEMP_UNAVAILABLE'), 'connect', true, 0, 'AUTH_TEMP_UNAVAILABLE'],
    ['native time-out', new ApiError(0, 'x', 'UPLOAD_TIMEOUT', { kind: 'timeout' }), 'timeout', true, 0, 'UPLOAD_TIMEOUT'],
    ['native tls', new ApiError(0, 'x', 'UPLOAD_NETWORK', { kind: 'tls' }), 'tls', true, 0, 'UPLOAD_NETWORK'],
    ['native reset', new ApiError(0, 'x', 'UPLOAD_NETWORK', { kind: 'reset' }), 'reset', true, 0, 'UPLOAD_NETWORK'],
    ['an invalid init answer', new ApiError(0, 'x', 'UPLOAD_INIT_INVALID'), 'connect', false, 0, 'UPLOAD_INIT_INVALID'],
    ['a changed source', new ApiError(0, 'x', 'UPLOAD_SOURCE_CHANGED'), 'connect', false, 0, 'UPLOAD_SOURCE_CHANGED'],
    ['408', new ApiError(408, 'x'), 'http', true, 408, 'HTTP_408'],
    ['429', new ApiError(429, 'x', 'RATE_LIMITED'), 'http', true, 429, 'RATE_LIMITED'],
    ['500', new ApiError(500, 'x'), 'http', true, 500, 'HTTP_500'],
    ['503 of a part', new ApiError(503, 'x', 'UPLOAD_PART_FAILED', { status: 503 }), 'http', true, 503, 'UPLOAD_PART_FAILED'],
    ['commit in progress', new ApiError(409, 'x', 'UPLOAD_COMPLETING'), 'http', true, 409, 'UPLOAD_COMPLETING'],
    ['expired part URL', new ApiError(403, 'x', 'UPLOAD_PART_FAILED', { status: 403 }), 'http', true, 403, 'UPLOAD_PART_FAILED'],
    ['403 of the service', new ApiError(403, 'x', 'FORBIDDEN'), 'http', false, 403, 'FORBIDDEN'],
    ['400 of a part', new ApiError(400, 'x', 'UPLOAD_PART_FAILED', { status: 400 }), 'http', false, 400, 'UPLOAD_PART_FAILED'],
    ['quota', new ApiError(413, 'x', 'QUOTA_EXCEEDED'), 'http', false, 413, 'QUOTA_EXCEEDED'],
    ['a failed fetch', new TypeError('Failed to fetch'), 'connect', true, 0, 'UPLOAD_NETWORK'],
    ['a native tls text', 'UPLOAD_NETWORK:tls:网络请求失败，请稍后重试', 'tls', true, 0, 'UPLOAD_NETWORK'],
    ['a native 503 text', 'UPLOAD_PART_FAILED:503:', 'http', true, 503, 'UPLOAD_PART_FAILED'],
    ['the native cancel text', '上传已取消', 'permanent', false, 0, 'UPLOAD_FAILED'],
    ['a cancel', new UploadCancelledError(), 'permanent', false, 0, 'UPLOAD_FAILED'],
    ['anything else', new Error('boom'), 'permanent', false, 0, 'UPLOAD_FAILED'],
  ])('%s', (_name, error, category, retryable, status, code) => {
    expect(classifyUploadError(error)).toMatchObject({ category, retryable, status, code })
  })

  it('carries the parsed error for a native text', () => {
    const verdict = classifyUploadError('UPLOAD_PART_FAILED:503:')
    expect(verdict.error).toBeInstanceOf(ApiError)
    expect((verdict.error as ApiError).message).toBe('分片上传失败')
  })

  it('names the errors the engine raises', () => {
    expect(new UploadCancelledError()).toMatchObject({ name: 'UploadCancelledError', code: 'UPLOAD_CANCELLED', message: 'Upload cancelled' })
    expect(new UploadStallError(60000)).toMatchObject({
      name: 'UploadStallError',
      code: 'UPLOAD_STALL',
      status: 0,
      timeoutMs: 60000,
      message: 'Upload stalled; retrying with a fresh connection',
    })
  })
})
