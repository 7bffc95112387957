import { decodeText } from './spec'

// The directory of a zip archive read through byte ranges: the tail first, then the central
// directory, never the entries' data.

export interface ZipEntry {
  path: string
  directory: boolean
  size: number
  compressedSize: number
  encrypted: boolean
  modified: Date | null
}

export interface ZipDirectory {
  entries: ZipEntry[]
  comment: string
}

export type ReadRange = (start: number, endInclusive: number) => Promise<ArrayBuffer>

const EOCD_SIGNATURE = 0x06054b50
const ZIP64_LOCATOR_SIGNATURE = 0x07064b50
const ZIP64_EOCD_SIGNATURE = 0x06064b50
const ENTRY_SIGNATURE = 0x02014b50
const EOCD_SIZE = 22
const TAIL_MAX = 65_557
export const ZIP_DIRECTORY_MAX_BYTES = 33_554_432

const INVALID = '不是有效的 zip 文件'
const BROKEN_DIRECTORY = '中央目录损坏'

function u64(view: DataView, at: number): number {
  const value = view.getBigUint64(at, true)
  if (value > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error('ZIP64 数值超出范围')
  return Number(value)
}

export async function readZipDirectory(size: number, readRange: ReadRange): Promise<ZipDirectory> {
  if (typeof size !== 'number' || !Number.isFinite(size) || size < EOCD_SIZE) throw new Error(INVALID)
  const tailStart = Math.max(0, size - TAIL_MAX)
  const tail = new Uint8Array(await readRange(tailStart, size - 1))
  const view = new DataView(tail.buffer, tail.byteOffset, tail.byteLength)

  let eocd = -1
  for (let at = tail.length - EOCD_SIZE; at >= 0; at--) {
    if (view.getUint32(at, true) !== EOCD_SIGNATURE) continue
    if (at + EOCD_SIZE + view.getUint16(at + 20, true) <= tail.length) {
      eocd = at
      break
    }
  }
  if (eocd < 0) throw new Error(INVALID)

  let count = view.getUint16(eocd + 10, true)
  let directorySize = view.getUint32(eocd + 12, true)
  let directoryOffset = view.getUint32(eocd + 16, true)
  const commentLength = view.getUint16(eocd + 20, true)
  const comment = decodeText(tail.subarray(eocd + EOCD_SIZE, eocd + EOCD_SIZE + commentLength))

  if (count === 0xffff || directorySize === 0xffffffff || directoryOffset === 0xffffffff) {
    const locator = eocd - 20
    if (locator < 0 || view.getUint32(locator, true) !== ZIP64_LOCATOR_SIGNATURE) throw new Error('ZIP64 记录缺失')
    const recordOffset = u64(view, locator + 8)
    const record = new DataView(await readRange(recordOffset, recordOffset + 55))
    if (record.byteLength < 56 || record.getUint32(0, true) !== ZIP64_EOCD_SIGNATURE) throw new Error('ZIP64 记录损坏')
    count = u64(record, 32)
    directorySize = u64(record, 40)
    directoryOffset = u64(record, 48)
  }

  if (directorySize > ZIP_DIRECTORY_MAX_BYTES) throw new Error('PREVIEW_TOO_LARGE')
  if (directoryOffset + directorySize > size) throw new Error('中央目录越界')

  let directory: Uint8Array
  if (directoryOffset >= tailStart) {
    directory = tail.subarray(directoryOffset - tailStart, directoryOffset - tailStart + directorySize)
  } else if (directorySize === 0) {
    directory = new Uint8Array(0)
  } else {
    directory = new Uint8Array(await readRange(directoryOffset, directoryOffset + directorySize - 1))
  }
  return { entries: parseEntries(directory, count), comment }
}

function parseEntries(directory: Uint8Array, count: number): ZipEntry[] {
  const view = new DataView(directory.buffer, directory.byteOffset, directory.byteLength)
  const entries: ZipEntry[] = []
  let at = 0
  for (let index = 0; index < count; index++) {
    if (at + 46 > directory.length || view.getUint32(at, true) !== ENTRY_SIGNATURE) throw new Error(BROKEN_DIRECTORY)
    const flags = view.getUint16(at + 8, true)
    const time = view.getUint16(at + 12, true)
    const date = view.getUint16(at + 14, true)
    let compressedSize = view.getUint32(at + 20, true)
    let size = view.getUint32(at + 24, true)
    const nameLength = view.getUint16(at + 28, true)
    const extraLength = view.getUint16(at + 30, true)
    const commentLength = view.getUint16(at + 32, true)
    const nameStart = at + 46
    const extraStart = nameStart + nameLength
    const next = extraStart + extraLength + commentLength
    if (next > directory.length) throw new Error(BROKEN_DIRECTORY)

    // The ZIP64 field holds, in order, the 64-bit values of those 32-bit fields that are all ones.
    for (let field = extraStart; field + 4 <= extraStart + extraLength;) {
      const id = view.getUint16(field, true)
      const length = view.getUint16(field + 2, true)
      if (id === 1) {
        let value = field + 4
        const end = value + length
        if (size === 0xffffffff && value + 8 <= end) {
          size = u64(view, value)
          value += 8
        }
        if (compressedSize === 0xffffffff && value + 8 <= end) compressedSize = u64(view, value)
        break
      }
      field += 4 + length
    }

    const nameBytes = directory.subarray(nameStart, extraStart)
    const rawName = flags & 0x800 ? new TextDecoder('utf-8').decode(nameBytes) : decodeText(nameBytes)
    const slashed = rawName.replace(/\\/g, '/').replace(/\/+/g, '/')
    const directoryEntry = slashed.endsWith('/')
    const path = slashed.replace(/^\/+|\/+$/g, '')
    at = next
    if (path === '') continue
    entries.push({ path, directory: directoryEntry, size, compressedSize, encrypted: Boolean(flags & 1), modified: dosTime(date, time) })
  }
  return entries
}

function dosTime(date: number, time: number): Date | null {
  if (date === 0) return null
  const month = (date >> 5) & 0x0f
  const day = date & 0x1f
  if (month < 1 || month > 12 || day < 1 || day > 31) return null
  return new Date(1980 + (date >> 9), month - 1, day, time >> 11, (time >> 5) & 0x3f, (time & 0x1f) * 2)
}

export interface ArchiveFolderItem {
  name: string
  path: string
  directory: boolean
  /** A file's size, or the total size of the files below a folder. */
  size: number
  /** Number of entries below a folder. */
  entryCount: number
  encrypted: boolean
  modified: Date | null
}

const naturalOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })

/** The direct children of `folder` ("" for the top), folders first, then by name in natural order. */
export function listArchiveFolder(entries: ZipEntry[], folder: string): ArchiveFolderItem[] {
  const prefix = folder === '' ? '' : `${folder}/`
  const children = new Map<string, ArchiveFolderItem>()
  for (const entry of entries) {
    if (!entry.path.startsWith(prefix) || entry.path === folder) continue
    const rest = entry.path.slice(prefix.length)
    const slash = rest.indexOf('/')
    const name = slash < 0 ? rest : rest.slice(0, slash)
    const deeper = slash >= 0
    let child = children.get(name)
    if (!child) {
      child = { name, path: prefix + name, directory: false, size: 0, entryCount: 0, encrypted: false, modified: null }
      children.set(name, child)
    }
    if (deeper) {
      child.directory = true
      child.entryCount += 1
      if (!entry.directory) child.size += entry.size
    } else if (entry.directory) {
      child.directory = true
      child.modified = entry.modified
    } else {
      child.size = entry.size
      child.encrypted = entry.encrypted
      child.modified = entry.modified
    }
  }
  return [...children.values()].sort((a, b) => (a.directory !== b.directory ? (a.directory ? -1 : 1) : naturalOrder.compare(a.name, b.name)))
}

/** Number of files and their total size, for the summary line. */
export function archiveTotals(entries: ZipEntry[]): { files: number; bytes: number } {
  let files = 0
  let bytes = 0
  for (const entry of entries) {
    if (entry.directory) continue
    files += 1
    bytes += entry.size
  }
  return { files, bytes }
}
