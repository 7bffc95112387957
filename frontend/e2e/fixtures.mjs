// Files the preview tests open, made fresh by the tests: pictures and video with ffmpeg, the
// PDF, Word document, workbook and zip archive written here.
import { execFile } from 'node:child_process'
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import JSZip from 'jszip'
import * as XLSX from '@e965/xlsx'

const run = promisify(execFile)

/** @param {string[]} args */
async function ffmpeg(args) {
  await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
}

/**
 * An EXIF block whose only tag is the orientation (6: the picture is shown turned 90° clockwise),
 * placed right after the start-of-image marker.
 * @param {Buffer} jpeg @param {number} orientation
 */
export function withExifOrientation(jpeg, orientation) {
  const exif = Buffer.from([
    0x45,
    0x78,
    0x69,
    0x66,
    0x00,
    0x00, // "Exif\0\0"
    0x4d,
    0x4d,
    0x00,
    0x2a,
    0x00,
    0x00,
    0x00,
    0x08, // big-endian TIFF header, IFD at 8
    0x00,
    0x01, // one entry
    0x01,
    0x12,
    0x00,
    0x03,
    0x00,
    0x00,
    0x00,
    0x01,
    0x00,
    orientation,
    0x00,
    0x00, // Orientation SHORT
    0x00,
    0x00,
    0x00,
    0x00, // no next IFD
  ])
  const length = Buffer.alloc(2)
  length.writeUInt16BE(exif.length + 2)
  return Buffer.concat([jpeg.subarray(0, 2), Buffer.from([0xff, 0xe1]), length, exif, jpeg.subarray(2)])
}

/**
 * A two-page PDF with text in a standard font and a JPEG 2000 picture on the first page;
 * `padding` bytes of an object nothing refers to make it large without more to render.
 * @param {Buffer} jp2 @param {number} width @param {number} height @param {number} [padding]
 */
export function makePdf(jp2, width, height, padding = 0) {
  const content1 = Buffer.from(
    `BT /F1 28 Tf 72 700 Td (Tessaro PDF fixture) Tj ET\nBT /F1 14 Tf 72 670 Td (Text and a JPEG 2000 picture below.) Tj ET\nq ${width * 2} 0 0 ${height * 2} 72 330 cm /Im1 Do Q\n`,
  )
  const content2 = Buffer.from('BT /F1 28 Tf 72 700 Td (Second page) Tj ET\n')
  /** @type {Array<Buffer>} */
  const objects = [
    Buffer.from('<< /Type /Catalog /Pages 2 0 R >>'),
    Buffer.from('<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 2 >>'),
    Buffer.from('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> /XObject << /Im1 6 0 R >> >> /Contents 4 0 R >>'),
    Buffer.concat([Buffer.from(`<< /Length ${content1.length} >>\nstream\n`), content1, Buffer.from('endstream')]),
    Buffer.from('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'),
    Buffer.concat([
      Buffer.from(`<< /Type /XObject /Subtype /Image /Width ${width} /Height ${height} /Filter /JPXDecode /Length ${jp2.length} >>\nstream\n`),
      jp2,
      Buffer.from('\nendstream'),
    ]),
    Buffer.from('<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 8 0 R >>'),
    Buffer.concat([Buffer.from(`<< /Length ${content2.length} >>\nstream\n`), content2, Buffer.from('endstream')]),
  ]
  if (padding > 0) {
    objects.push(Buffer.concat([Buffer.from(`<< /Length ${padding} >>\nstream\n`), Buffer.alloc(padding, 0x20), Buffer.from('\nendstream')]))
  }
  const parts = [Buffer.from('%PDF-1.7\n%\xe2\xe3\xcf\xd3\n', 'latin1')]
  /** @type {number[]} */
  const offsets = []
  let at = parts[0].length
  // Nothing refers to the padding: it goes first in the file, between the header and the pages.
  const order = objects.map((_, index) => index)
  if (padding > 0) order.unshift(/** @type {number} */ (order.pop()))
  for (const index of order) {
    const chunk = Buffer.concat([Buffer.from(`${index + 1} 0 obj\n`), objects[index], Buffer.from('\nendobj\n')])
    offsets[index] = at
    parts.push(chunk)
    at += chunk.length
  }
  const xref = [`xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`, ...offsets.map((o) => `${String(o).padStart(10, '0')} 00000 n \n`)].join('')
  parts.push(Buffer.from(`${xref}trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${at}\n%%EOF\n`))
  return Buffer.concat(parts)
}

/** A Word document with a heading, Chinese text, a table and an embedded picture. @param {Buffer} png */
export async function makeDocx(png) {
  const W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
  const R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
  const WP = 'http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing'
  const A = 'http://schemas.openxmlformats.org/drawingml/2006/main'
  const PIC = 'http://schemas.openxmlformats.org/drawingml/2006/picture'
  const cell = (/** @type {string} */ text) => `<w:tc><w:tcPr><w:tcW w:w="3000" w:type="dxa"/></w:tcPr><w:p><w:r><w:t>${text}</w:t></w:r></w:p></w:tc>`
  const picture =
    `<w:r><w:drawing><wp:inline><wp:extent cx="1905000" cy="1190625"/><wp:docPr id="1" name="Picture 1"/>` +
    `<a:graphic><a:graphicData uri="${PIC}"><pic:pic><pic:nvPicPr><pic:cNvPr id="0" name="image1.png"/><pic:cNvPicPr/></pic:nvPicPr>` +
    `<pic:blipFill><a:blip r:embed="rIdImage"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>` +
    `<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="1905000" cy="1190625"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr>` +
    `</pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r>`
  const document =
    `<?xml version="1.0" encoding="UTF-8" standalone="yes"?>` +
    `<w:document xmlns:w="${W}" xmlns:r="${R}" xmlns:wp="${WP}" xmlns:a="${A}" xmlns:pic="${PIC}"><w:body>` +
    `<w:p><w:pPr><w:jc w:val="center"/></w:pPr><w:r><w:rPr><w:b/><w:sz w:val="44"/></w:rPr><w:t>Tessaro Word fixture</w:t></w:r></w:p>` +
    `<w:p><w:r><w:t xml:space="preserve">这是一份由测试生成的文档，含有表格和图片。</w:t></w:r></w:p>` +
    `<w:tbl><w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4"/><w:left w:val="single" w:sz="4"/><w:bottom w:val="single" w:sz="4"/>` +
    `<w:right w:val="single" w:sz="4"/><w:insideH w:val="single" w:sz="4"/><w:insideV w:val="single" w:sz="4"/></w:tblBorders></w:tblPr>` +
    `<w:tr>${cell('名称')}${cell('大小')}</w:tr><w:tr>${cell('report.pdf')}${cell('1.2 MB')}</w:tr></w:tbl>` +
    `<w:p>${picture}</w:p>` +
    `<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr>` +
    `</w:body></w:document>`
  const zip = new JSZip()
  zip.file(
    '[Content_Types].xml',
    `<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">` +
      `<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>` +
      `<Default Extension="xml" ContentType="application/xml"/><Default Extension="png" ContentType="image/png"/>` +
      `<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`,
  )
  zip.file(
    '_rels/.rels',
    `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
      `<Relationship Id="rId1" Type="${R}/officeDocument" Target="word/document.xml"/></Relationships>`,
  )
  zip.file(
    'word/_rels/document.xml.rels',
    `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">` +
      `<Relationship Id="rIdImage" Type="${R}/image" Target="media/image1.png"/></Relationships>`,
  )
  zip.file('word/document.xml', document)
  zip.file('word/media/image1.png', png)
  return zip.generateAsync({ type: 'nodebuffer' })
}

/** A workbook of two sheets, with numbers and a merged title row. */
export function makeXlsx() {
  const book = XLSX.utils.book_new()
  const sales = XLSX.utils.aoa_to_sheet([
    ['2024 年销售', null, null],
    ['月份', '数量', '金额'],
    ...Array.from({ length: 12 }, (_, i) => [`${i + 1} 月`, 100 + i * 7, 1999.5 + i * 120]),
  ])
  sales['!merges'] = [{ s: { r: 0, c: 0 }, e: { r: 0, c: 2 } }]
  XLSX.utils.book_append_sheet(book, sales, '销售')
  XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([['note'], ['a'.repeat(60)]]), 'Notes')
  return Buffer.from(XLSX.write(book, { type: 'buffer', bookType: 'xlsx' }))
}

export async function makeZip() {
  const zip = new JSZip()
  zip.file('readme.txt', 'hello')
  zip.file('docs/guide.md', '# Guide\n')
  zip.file('docs/img/logo.png', Buffer.alloc(2048, 1))
  zip.file('项目/计划 2.txt', 'two')
  zip.file('项目/计划 10.txt', 'ten')
  return zip.generateAsync({ type: 'nodebuffer', compression: 'DEFLATE' })
}

const MARKDOWN = `# Tessaro Markdown fixture

Some *emphasis*, **strong** text and a [link](https://example.invalid/).
A single line break here
does not break the line.

| 名称 | 大小 |
|------|-----:|
| a.txt | 1 KB |

> A quotation.

\`\`\`ts
const answer: number = 42
export function hello(name: string) { return \`hi \${name}\` }
\`\`\`

<script>document.title = 'pwned'</script>
`

const CODE = `// Tessaro code fixture
use std::collections::HashMap;

fn main() {
    let mut counts: HashMap<&str, u32> = HashMap::new();
    for word in "a b a".split(' ') {
        *counts.entry(word).or_insert(0) += 1; // <b>not markup</b>
    }
    println!("{:?}", counts);
}
`

/**
 * @typedef {{ key: string, name: string, mimeType: string, bytes: Buffer, path: string }} Fixture
 */

/** Makes every fixture in a fresh folder. @returns {Promise<{ folder: string, fixtures: Fixture[], cleanup: () => Promise<void> }>} */
export async function makeFixtures() {
  const folder = await mkdtemp(join(tmpdir(), 'tessaro-preview-fixtures-'))
  const at = (/** @type {string} */ name) => join(folder, name)
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=640x400', '-frames:v', '1', at('picture.png')])
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x240', '-frames:v', '1', '-q:v', '3', at('plain.jpg')])
  await ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=200x150', '-frames:v', '1', '-c:v', 'libopenjpeg', at('picture.jp2')])
  await ffmpeg([
    '-f',
    'lavfi',
    '-i',
    'testsrc2=size=640x360:rate=30:duration=4',
    '-f',
    'lavfi',
    '-i',
    'sine=frequency=440:duration=4',
    '-c:v',
    'libx264',
    '-pix_fmt',
    'yuv420p',
    '-profile:v',
    'baseline',
    '-c:a',
    'aac',
    '-shortest',
    '-movflags',
    '+faststart',
    at('clip.mp4'),
  ])
  await ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=330:duration=3', '-c:a', 'aac', at('tone.m4a')])

  const png = await readFile(at('picture.png'))
  const list = [
    { key: 'png', name: 'picture.png', mimeType: 'image/png', bytes: png },
    { key: 'jpeg', name: 'rotated.jpg', mimeType: 'image/jpeg', bytes: withExifOrientation(await readFile(at('plain.jpg')), 6) },
    { key: 'mp4', name: 'clip.mp4', mimeType: 'video/mp4', bytes: await readFile(at('clip.mp4')) },
    { key: 'audio', name: 'tone.m4a', mimeType: 'audio/mp4', bytes: await readFile(at('tone.m4a')) },
    { key: 'pdf', name: 'document.pdf', mimeType: 'application/pdf', bytes: makePdf(await readFile(at('picture.jp2')), 200, 150) },
    { key: 'bigpdf', name: 'large.pdf', mimeType: 'application/pdf', bytes: makePdf(await readFile(at('picture.jp2')), 200, 150, 6_000_000) },
    { key: 'docx', name: 'letter.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', bytes: await makeDocx(png) },
    { key: 'xlsx', name: 'sales.xlsx', mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', bytes: makeXlsx() },
    { key: 'zip', name: 'bundle.zip', mimeType: 'application/zip', bytes: await makeZip() },
    { key: 'markdown', name: 'README.md', mimeType: 'text/markdown', bytes: Buffer.from(MARKDOWN) },
    { key: 'code', name: 'main.rs', mimeType: 'text/plain', bytes: Buffer.from(CODE) },
  ]
  /** @type {Fixture[]} */
  const fixtures = []
  for (const item of list) {
    const path = at(`local-${item.name}`)
    await writeFile(path, item.bytes)
    fixtures.push({ ...item, path })
  }
  return { folder, fixtures, cleanup: () => rm(folder, { recursive: true, force: true }) }
}

// As a program: `node e2e/fixtures.mjs` makes the fixtures and prints where they are (for the
// whole-program test, which removes the folder itself).
if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  const { folder, fixtures } = await makeFixtures()
  process.stdout.write(JSON.stringify({ folder, fixtures: fixtures.map(({ key, name, mimeType, path }) => ({ key, name, mimeType, path })) }))
}
