import { describe, expect, it } from 'vitest'
import JSZip from 'jszip'
import { archiveTotals, listArchiveFolder, readZipDirectory, type ZipEntry } from '../src/preview/zip'
import { buildZip, rangeReader } from './support/zipBuilder'

const text = (value: string) => new TextEncoder().encode(value)

describe('readZipDirectory', () => {
  it('lists entries with folders, sizes, flags and times, reading only the tail', async () => {
    const bytes = buildZip(
      [
        { name: 'docs/', dosDate: 0 },
        { name: 'docs/a.txt', data: text('hello') },
        { name: 'secret.bin', data: text('xyz'), flags: 1 },
        { name: 'win\\path\\\\file.txt', data: text('1') },
        { name: '/', data: new Uint8Array(0) },
      ],
      { comment: text('归档说明') },
    )
    const { read, reads } = rangeReader(bytes)
    const directory = await readZipDirectory(bytes.length, read)
    expect(reads).toEqual([[0, bytes.length - 1]])
    expect(directory.comment).toBe('归档说明')
    expect(directory.entries.map((e) => [e.path, e.directory, e.size, e.encrypted])).toEqual([
      ['docs', true, 0, false],
      ['docs/a.txt', false, 5, false],
      ['secret.bin', false, 3, true],
      ['win/path/file.txt', false, 1, false],
    ])
    expect(directory.entries[0]!.modified).toBeNull()
    expect(directory.entries[1]!.modified).toEqual(new Date(2024, 4, 17, 13, 45, 30))
  })

  it('decodes names without the UTF-8 flag as GB18030', async () => {
    const gbk = new Uint8Array([0xd6, 0xd0, 0xce, 0xc4, 0x2e, 0x74, 0x78, 0x74]) // 中文.txt
    const bytes = buildZip([{ name: gbk, data: text('x') }])
    const { read } = rangeReader(bytes)
    expect((await readZipDirectory(bytes.length, read)).entries[0]!.path).toBe('中文.txt')
  })

  it('reads a central directory that starts before the tail with one more range', async () => {
    const bytes = buildZip(Array.from({ length: 2000 }, (_, i) => ({ name: `folder/${'n'.repeat(40)}-${i}.txt` })))
    const { read, reads } = rangeReader(bytes)
    const directory = await readZipDirectory(bytes.length, read)
    expect(directory.entries).toHaveLength(2000)
    expect(reads).toHaveLength(2)
    expect(reads[0]).toEqual([bytes.length - 65557, bytes.length - 1])
  })

  it('reads ZIP64 records and 64-bit sizes', async () => {
    const bytes = buildZip([{ name: 'huge.iso', data: text('abc'), zip64Sizes: { size: 6_000_000_000n, compressedSize: 5_000_000_000n } }], { zip64: true })
    const { read } = rangeReader(bytes)
    const [entry] = (await readZipDirectory(bytes.length, read)).entries
    expect(entry).toMatchObject({ path: 'huge.iso', size: 6_000_000_000, compressedSize: 5_000_000_000 })
  })

  it.each([
    ['too short', () => ({ size: 21, bytes: new Uint8Array(21) }), '不是有效的 zip 文件'],
    ['no end record', () => ({ size: 100, bytes: new Uint8Array(100) }), '不是有效的 zip 文件'],
    [
      'missing ZIP64 locator',
      () => {
        const bytes = buildZip([{ name: 'a', data: text('a') }], { zip64: true, dropLocator: true })
        return { size: bytes.length, bytes }
      },
      'ZIP64 记录缺失',
    ],
    [
      'directory beyond the file',
      () => {
        const bytes = buildZip([{ name: 'a', data: text('a') }])
        const view = new DataView(bytes.buffer)
        view.setUint32(bytes.length - 6, 10_000, true)
        return { size: bytes.length, bytes }
      },
      '中央目录越界',
    ],
    [
      'broken entry signature',
      () => {
        const bytes = buildZip([{ name: 'a', data: text('a') }])
        const view = new DataView(bytes.buffer)
        const offset = view.getUint32(bytes.length - 6, true)
        view.setUint32(offset, 0x12345678, true)
        return { size: bytes.length, bytes }
      },
      '中央目录损坏',
    ],
    [
      'directory over 32 MiB',
      () => {
        const bytes = buildZip([{ name: 'a', data: text('a') }])
        const view = new DataView(bytes.buffer)
        view.setUint32(bytes.length - 10, 40 * 1024 * 1024, true)
        view.setUint32(bytes.length - 6, 0, true)
        return { size: 50 * 1024 * 1024, bytes, tailOnly: true }
      },
      'PREVIEW_TOO_LARGE',
    ],
  ])('fails: %s', async (_, make, message) => {
    const made = make() as { size: number; bytes: Uint8Array; tailOnly?: boolean }
    // A large made-up size: serve the real bytes as the file's end.
    const read = async (start: number, end: number) => {
      const shift = made.size - made.bytes.length
      return made.bytes.slice(Math.max(0, start - shift), end - shift + 1).buffer
    }
    await expect(readZipDirectory(made.size, read)).rejects.toThrow(message)
  })

  it('reads what JSZip writes', async () => {
    const zip = new JSZip()
    zip.file('a/b/c.txt', 'deep')
    zip.file('top.md', '# hi')
    const bytes = await zip.generateAsync({ type: 'uint8array' })
    const { read } = rangeReader(bytes)
    const paths = (await readZipDirectory(bytes.length, read)).entries.map((e) => e.path)
    expect(paths).toEqual(expect.arrayContaining(['a/b/c.txt', 'top.md']))
  })
})

describe('listArchiveFolder', () => {
  const entry = (path: string, size = 0, directory = false, modified: Date | null = null): ZipEntry => ({
    path,
    directory,
    size,
    compressedSize: size,
    encrypted: false,
    modified,
  })
  const when = new Date(2023, 0, 2)
  const entries = [
    entry('img10.png', 10),
    entry('img2.png', 2),
    entry('docs', 0, true, when),
    entry('docs/a.txt', 5),
    entry('docs/sub/b.txt', 7),
    entry('docs/sub', 0, true),
    entry('zeta', 0, true),
  ]

  it('gives direct children, folders first, natural name order', () => {
    const top = listArchiveFolder(entries, '')
    expect(top.map((i) => [i.name, i.directory, i.size, i.entryCount])).toEqual([
      ['docs', true, 12, 3],
      ['zeta', true, 0, 0],
      ['img2.png', false, 2, 0],
      ['img10.png', false, 10, 0],
    ])
    expect(top[0]!.modified).toEqual(when)
  })

  it('lists a sub folder, and nothing for an empty one', () => {
    expect(listArchiveFolder(entries, 'docs').map((i) => i.name)).toEqual(['sub', 'a.txt'])
    expect(listArchiveFolder(entries, 'zeta')).toEqual([])
  })

  it('sums the files', () => {
    expect(archiveTotals(entries)).toEqual({ files: 4, bytes: 24 })
  })
})
