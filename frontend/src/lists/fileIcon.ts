export type FileIconKind = 'folder' | 'image' | 'video' | 'audio' | 'document' | 'archive' | 'code' | 'file'

const DOCUMENT_WORDS = ['pdf', 'word', 'document', 'sheet', 'excel', 'presentation', 'powerpoint']
const ARCHIVE_WORDS = ['zip', 'tar', 'rar', '7z', 'compressed', 'gzip']
const CODE_WORDS = ['javascript', 'typescript', 'json', 'xml', 'x-sh', 'html', 'css']

const BY_EXTENSION: Record<string, FileIconKind> = {
  zip: 'archive',
  rar: 'archive',
  '7z': 'archive',
  png: 'image',
  jpg: 'image',
  jpeg: 'image',
  gif: 'image',
  webp: 'image',
  svg: 'image',
  mp4: 'video',
  mkv: 'video',
  mov: 'video',
  mp3: 'audio',
  flac: 'audio',
  wav: 'audio',
  ts: 'code',
  js: 'code',
  json: 'code',
}

/** Which icon a node gets: folders first, then the MIME type, then the name's extension. */
export function fileIconKind(type: string | undefined, name: string | undefined, mimeType: string | null | undefined): FileIconKind {
  if (type === 'FOLDER') return 'folder'
  const mime = mimeType ?? ''
  if (mime.startsWith('image/')) return 'image'
  if (mime.startsWith('video/')) return 'video'
  if (mime.startsWith('audio/')) return 'audio'
  if (mime.startsWith('text/') || DOCUMENT_WORDS.some((word) => mime.includes(word))) return 'document'
  if (ARCHIVE_WORDS.some((word) => mime.includes(word))) return 'archive'
  if (CODE_WORDS.some((word) => mime.includes(word))) return 'code'
  const text = name ?? ''
  const dot = text.lastIndexOf('.')
  const extension = (dot >= 0 ? text.slice(dot + 1) : text).toLowerCase()
  return Object.prototype.hasOwnProperty.call(BY_EXTENSION, extension) ? BY_EXTENSION[extension] : 'file'
}
