// Which viewer a stored file gets, and the byte limits of the viewers that read files whole.

export type PreviewKind = 'image' | 'video' | 'audio' | 'pdf' | 'docx' | 'sheet' | 'archive' | 'markdown' | 'text' | 'unsupported'

export interface PreviewSpec {
  kind: PreviewKind
  /** Largest file the viewer reads, in bytes; null for no limit. */
  maxBytes: number | null
  /** Highlighting language of a text file. */
  language?: string
}

export const DOCUMENT_PREVIEW_MAX_BYTES = 20_971_520
export const TEXT_PREVIEW_MAX_BYTES = 2_097_152

const LIMITS: Partial<Record<PreviewKind, number>> = {
  docx: DOCUMENT_PREVIEW_MAX_BYTES,
  sheet: DOCUMENT_PREVIEW_MAX_BYTES,
  markdown: TEXT_PREVIEW_MAX_BYTES,
  text: TEXT_PREVIEW_MAX_BYTES,
}

// First match wins, in this order.
const KIND_BY_EXTENSION: Array<[PreviewKind, string[]]> = [
  ['image', ['jpg', 'jpeg', 'png', 'gif', 'webp', 'avif', 'bmp', 'svg', 'ico']],
  ['video', ['mp4', 'webm', 'mov', 'm4v', 'ogv', 'mkv']],
  ['audio', ['mp3', 'wav', 'flac', 'm4a', 'ogg', 'oga', 'aac', 'opus']],
  ['pdf', ['pdf']],
  ['docx', ['docx', 'dotx']],
  ['sheet', ['xlsx', 'xlsm', 'xls', 'ods', 'csv', 'tsv']],
  ['archive', ['zip']],
  ['markdown', ['md', 'markdown', 'mdx']],
]

/** Text files by extension and their highlighting language ('' = plain text). */
const TEXT_LANGUAGE: Record<string, string> = {
  txt: '',
  log: '',
  ini: 'ini',
  conf: 'ini',
  toml: 'ini',
  env: 'bash',
  sh: 'bash',
  bash: 'bash',
  json: 'json',
  jsonc: 'json',
  xml: 'xml',
  html: 'xml',
  htm: 'xml',
  vue: 'xml',
  yaml: 'yaml',
  yml: 'yaml',
  css: 'css',
  scss: 'scss',
  less: 'less',
  js: 'javascript',
  mjs: 'javascript',
  cjs: 'javascript',
  jsx: 'javascript',
  ts: 'typescript',
  tsx: 'typescript',
  py: 'python',
  java: 'java',
  kt: 'kotlin',
  go: 'go',
  rs: 'rust',
  c: 'c',
  h: 'c',
  cpp: 'cpp',
  hpp: 'cpp',
  cs: 'csharp',
  php: 'php',
  rb: 'ruby',
  swift: 'swift',
  ps1: 'powershell',
  bat: 'dos',
  sql: 'sql',
  dockerfile: 'dockerfile',
  gradle: 'gradle',
  properties: 'properties',
}

const SHEET_MIME_TYPES = new Set([
  'text/csv',
  'text/tab-separated-values',
  'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  'application/vnd.openxmlformats-officedocument.spreadsheetml.template',
  'application/vnd.ms-excel.sheet.macroenabled.12',
  'application/vnd.ms-excel',
  'application/vnd.oasis.opendocument.spreadsheet',
])

const TEXT_APPLICATION_TYPES = new Set(['application/json', 'application/xml', 'application/x-yaml', 'application/yaml', 'application/javascript'])

const own = (table: object, key: string) => Object.prototype.hasOwnProperty.call(table, key)

/** The lower-cased text after the last "." (not a leading one); "dockerfile" counts as its own extension. */
export function previewExtension(name: string): string | null {
  const lower = name.toLowerCase()
  if (lower === 'dockerfile') return 'dockerfile'
  const dot = lower.lastIndexOf('.')
  return dot > 0 ? lower.slice(dot + 1) : null
}

function spec(kind: PreviewKind, language?: string): PreviewSpec {
  const out: PreviewSpec = { kind, maxBytes: LIMITS[kind] ?? null }
  if (language) out.language = language
  return out
}

export function resolvePreviewSpec(name: string, mimeType: string | null | undefined): PreviewSpec {
  const extension = previewExtension(name)
  if (extension !== null) {
    for (const [kind, extensions] of KIND_BY_EXTENSION) if (extensions.includes(extension)) return spec(kind)
    if (own(TEXT_LANGUAGE, extension)) return spec('text', TEXT_LANGUAGE[extension])
  }
  const mime = (mimeType ?? '').toLowerCase()
  if (mime.startsWith('image/') && mime !== 'image/heic' && mime !== 'image/heif' && mime !== 'image/tiff') return spec('image')
  if (mime.startsWith('video/')) return spec('video')
  if (mime.startsWith('audio/')) return spec('audio')
  if (mime === 'application/pdf') return spec('pdf')
  if (mime === 'application/vnd.openxmlformats-officedocument.wordprocessingml.document') return spec('docx')
  if (SHEET_MIME_TYPES.has(mime)) return spec('sheet')
  if (mime === 'application/zip' || mime === 'application/x-zip-compressed') return spec('archive')
  if (mime === 'text/markdown') return spec('markdown')
  if (mime.startsWith('text/') || TEXT_APPLICATION_TYPES.has(mime)) return spec('text')
  return spec('unsupported')
}

/** A node size from the service: a decimal text or a number; null when unreadable. */
export function nodeSize(size: unknown): number | null {
  if (typeof size === 'number') return Number.isFinite(size) ? size : null
  if (typeof size === 'bigint') return Number(size)
  if (typeof size === 'string' && /^\d+$/.test(size)) return Number(size)
  return null
}

/** Compared exactly: the size is a decimal text that may exceed 2^53. */
export function isTooLargeForPreview(specified: PreviewSpec, size: unknown): boolean {
  if (specified.maxBytes === null) return false
  let exact: bigint
  try {
    exact = typeof size === 'bigint' ? size : typeof size === 'number' ? BigInt(Math.trunc(size)) : BigInt(String(size))
  } catch {
    return false
  }
  return exact > BigInt(specified.maxBytes)
}

export type PreviewFailure = 'too-large' | 'unsupported'

export function previewFailureKind(failure: unknown): PreviewFailure {
  const message = typeof failure === 'string' ? failure : failure && typeof failure === 'object' && 'message' in failure ? String((failure as { message: unknown }).message) : ''
  return message.includes('PREVIEW_TOO_LARGE') ? 'too-large' : 'unsupported'
}

/** Strict UTF-8, else GB18030. */
export function decodeText(bytes: ArrayBuffer | Uint8Array): string {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes)
  } catch {
    return new TextDecoder('gb18030').decode(bytes)
  }
}
