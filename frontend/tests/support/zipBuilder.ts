// Small zip writer for reader tests: stored entries, full local headers and data, and the
// central directory, with switches for the cases the reader must cope with.

export interface ZipBuildEntry {
  name: string | Uint8Array
  data?: Uint8Array
  /** General purpose flags; bit 11 (UTF-8 names) is set for text names unless `utf8` is false. */
  flags?: number
  utf8?: boolean
  dosDate?: number
  dosTime?: number
  /** Write sizes as 0xFFFFFFFF with a ZIP64 extra field holding these values. */
  zip64Sizes?: { size: bigint; compressedSize: bigint }
}

export interface ZipBuildOptions {
  comment?: Uint8Array
  /** Write the end record with 0xFFFF / 0xFFFFFFFF and a ZIP64 record and locator. */
  zip64?: boolean
  /** Leave out the ZIP64 locator although the end record asks for it. */
  dropLocator?: boolean
}

const u16 = (v: number) => [v & 0xff, (v >> 8) & 0xff]
const u32 = (v: number) => [v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff]
const u64 = (v: bigint) => {
  const out: number[] = []
  for (let i = 0n; i < 8n; i++) out.push(Number((v >> (8n * i)) & 0xffn))
  return out
}

function append(target: number[], values: ArrayLike<number>) {
  for (let i = 0; i < values.length; i++) target.push(values[i]!)
}

export function buildZip(entries: ZipBuildEntry[], options: ZipBuildOptions = {}): Uint8Array {
  const bytes: number[] = []
  const central: number[] = []
  for (const entry of entries) {
    const name = typeof entry.name === 'string' ? new TextEncoder().encode(entry.name) : entry.name
    const data = entry.data ?? new Uint8Array(0)
    const flags = (entry.flags ?? 0) | (typeof entry.name === 'string' && entry.utf8 !== false ? 0x800 : 0)
    const date = entry.dosDate ?? ((2024 - 1980) << 9) | (5 << 5) | 17
    const time = entry.dosTime ?? (13 << 11) | (45 << 5) | 15
    const offset = bytes.length
    bytes.push(...u32(0x04034b50), ...u16(20), ...u16(flags), ...u16(0), ...u16(time), ...u16(date), ...u32(0))
    bytes.push(...u32(data.length), ...u32(data.length), ...u16(name.length), ...u16(0))
    append(bytes, name)
    append(bytes, data)
    const extra = entry.zip64Sizes ? [...u16(1), ...u16(16), ...u64(entry.zip64Sizes.size), ...u64(entry.zip64Sizes.compressedSize)] : []
    const size32 = entry.zip64Sizes ? 0xffffffff : data.length
    central.push(...u32(0x02014b50), ...u16(45), ...u16(20), ...u16(flags), ...u16(0), ...u16(time), ...u16(date), ...u32(0))
    central.push(...u32(size32), ...u32(size32), ...u16(name.length), ...u16(extra.length), ...u16(0), ...u16(0), ...u16(0), ...u32(0))
    central.push(...u32(offset), ...name, ...extra)
  }
  const directoryOffset = bytes.length
  append(bytes, central)
  const comment = options.comment ?? new Uint8Array(0)
  if (options.zip64) {
    const recordOffset = bytes.length
    bytes.push(...u32(0x06064b50), ...u64(44n), ...u16(45), ...u16(45), ...u32(0), ...u32(0))
    bytes.push(...u64(BigInt(entries.length)), ...u64(BigInt(entries.length)), ...u64(BigInt(central.length)), ...u64(BigInt(directoryOffset)))
    if (!options.dropLocator) bytes.push(...u32(0x07064b50), ...u32(0), ...u64(BigInt(recordOffset)), ...u32(1))
    bytes.push(...u32(0x06054b50), ...u16(0), ...u16(0), ...u16(0xffff), ...u16(0xffff), ...u32(0xffffffff), ...u32(0xffffffff))
  } else {
    bytes.push(...u32(0x06054b50), ...u16(0), ...u16(0), ...u16(entries.length), ...u16(entries.length), ...u32(central.length), ...u32(directoryOffset))
  }
  bytes.push(...u16(comment.length), ...comment)
  return new Uint8Array(bytes)
}

/** A range reader over bytes that records every read. */
export function rangeReader(bytes: Uint8Array) {
  const reads: Array<[number, number]> = []
  const read = async (start: number, end: number) => {
    reads.push([start, end])
    return bytes.slice(start, end + 1).buffer
  }
  return { read, reads }
}
