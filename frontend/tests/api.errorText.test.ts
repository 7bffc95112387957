import { beforeAll, describe, expect, it } from 'vitest'
import { ApiError, useErrorText } from '../src/api'
import { installI18n } from '../src/i18n'

beforeAll(() => installI18n('zh-CN'))

describe('useErrorText', () => {
  const text = useErrorText()
  it.each([
    ['a non-empty text unchanged', 'DESKTOP_SCHEME_INVALID', 'DESKTOP_SCHEME_INVALID'],
    ['a catalogue code', new ApiError(0, 'SSO_CANCELLED', 'SSO_CANCELLED'), '你已取消 Quillmere 授权，未登录 Tessaro。'],
    ['a code with parameters', new ApiError(0, 'x', 'UPLOAD_PART_FAILED', { status: 503 }), '分片上传失败（HTTP 503）'],
    ['an unknown code: the message', new ApiError(409, '名称已存在', 'NAME_TAKEN'), '名称已存在'],
    ['no code: the message', new Error('boom'), 'boom'],
    ['nothing usable', new ApiError(0, ''), '操作失败'],
    ['an empty text', '', '操作失败'],
    ['null', null, '操作失败'],
  ])('shows %s', (_name, failure, expected) => {
    expect(text(failure)).toBe(expected)
  })
})
