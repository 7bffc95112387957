import { describe, expect, it } from 'vitest'
import { decodeText, isTooLargeForPreview, previewExtension, previewFailureKind, resolvePreviewSpec } from '../src/preview/spec'

describe('resolvePreviewSpec', () => {
  it.each([
    ['photo.JPG', null, 'image', null, undefined],
    ['icon.svg', 'image/svg+xml', 'image', null, undefined],
    ['clip.mkv', null, 'video', null, undefined],
    ['song.opus', null, 'audio', null, undefined],
    ['report.pdf', null, 'pdf', null, undefined],
    ['letter.dotx', null, 'docx', 20971520, undefined],
    ['table.tsv', null, 'sheet', 20971520, undefined],
    ['old.xls', null, 'sheet', 20971520, undefined],
    ['bundle.zip', null, 'archive', null, undefined],
    ['README.mdx', null, 'markdown', 2097152, undefined],
    ['Notes.TXT', null, 'text', 2097152, undefined],
    ['server.log', null, 'text', 2097152, undefined],
    ['main.rs', null, 'text', 2097152, 'rust'],
    ['Dockerfile', null, 'text', 2097152, 'dockerfile'],
    ['app.config.conf', null, 'text', 2097152, 'ini'],
    ['build.sh', null, 'text', 2097152, 'bash'],
    ['page.vue', null, 'text', 2097152, 'xml'],
    ['index.tsx', null, 'text', 2097152, 'typescript'],
    ['run.bat', null, 'text', 2097152, 'dos'],
    ['Program.cs', null, 'text', 2097152, 'csharp'],
    // A leading dot is no extension: the MIME type decides.
    ['.env', 'text/plain', 'text', 2097152, undefined],
    ['.env', null, 'unsupported', null, undefined],
    ['photo.heic', 'image/heic', 'unsupported', null, undefined],
    ['scan', 'image/tiff', 'unsupported', null, undefined],
    ['picture', 'IMAGE/PNG', 'image', null, undefined],
    ['movie', 'video/quicktime', 'video', null, undefined],
    ['paper', 'application/pdf', 'pdf', null, undefined],
    ['contract', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'docx', 20971520, undefined],
    ['budget', 'application/vnd.oasis.opendocument.spreadsheet', 'sheet', 20971520, undefined],
    ['budget', 'application/vnd.ms-excel', 'sheet', 20971520, undefined],
    ['backup', 'application/x-zip-compressed', 'archive', null, undefined],
    ['notes', 'text/markdown', 'markdown', 2097152, undefined],
    ['data', 'application/json', 'text', 2097152, undefined],
    ['data.bin', 'application/octet-stream', 'unsupported', null, undefined],
    ['archive.tar.gz', null, 'unsupported', null, undefined],
  ])('%s (%s) is %s', (name, mime, kind, maxBytes, language) => {
    const spec = resolvePreviewSpec(name, mime)
    expect(spec.kind).toBe(kind)
    expect(spec.maxBytes).toBe(maxBytes)
    expect(spec.language).toBe(language)
  })

  it('takes the text after the last dot, lower-cased', () => {
    expect(previewExtension('a.b.C')).toBe('c')
    expect(previewExtension('.bashrc')).toBeNull()
    expect(previewExtension('plain')).toBeNull()
  })
})

describe('size limits', () => {
  const xlsx = resolvePreviewSpec('big.xlsx', null)
  const log = resolvePreviewSpec('big.log', null)
  it.each([
    [xlsx, '20971520', false],
    [xlsx, '20971521', true],
    [xlsx, String(21 * 1024 * 1024), true],
    [log, String(3 * 1024 * 1024), true],
    [log, 2097152, false],
    // Byte counts from the service may exceed 2^53; compared exactly.
    [resolvePreviewSpec('huge.pdf', null), '9007199254740993000', false],
    [log, '9007199254740993000', true],
  ])('limit %#', (spec, size, tooLarge) => {
    expect(isTooLargeForPreview(spec, size)).toBe(tooLarge)
  })
})

describe('previewFailureKind', () => {
  it.each([
    ['PREVIEW_TOO_LARGE', 'too-large'],
    [new Error('x PREVIEW_TOO_LARGE y'), 'too-large'],
    ['服务端返回错误 403：读取失败', 'unsupported'],
    [new Error('不是有效的 zip 文件'), 'unsupported'],
    [undefined, 'unsupported'],
  ])('%s → %s', (failure, kind) => {
    expect(previewFailureKind(failure)).toBe(kind)
  })
})

describe('decodeText', () => {
  it('reads UTF-8 strictly and falls back to GB18030', () => {
    expect(decodeText(new TextEncoder().encode('名称,大小'))).toBe('名称,大小')
    // "中文" in GB18030 is not valid UTF-8.
    expect(decodeText(new Uint8Array([0xd6, 0xd0, 0xce, 0xc4]))).toBe('中文')
  })
})
