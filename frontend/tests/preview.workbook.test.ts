import { describe, expect, it } from 'vitest'
import * as XLSX from '@e965/xlsx'
import { parseWorkbook } from '../src/preview/workbook'

function xlsxBytes(build: (book: XLSX.WorkBook) => void): ArrayBuffer {
  const book = XLSX.utils.book_new()
  build(book)
  const out = XLSX.write(book, { type: 'array', bookType: 'xlsx' }) as ArrayBuffer
  return out
}

const bytesOf = (text: string) => new TextEncoder().encode(text).buffer as ArrayBuffer

describe('parseWorkbook', () => {
  it('reads every sheet in order with numbers, merges and column letters', () => {
    const bytes = xlsxBytes((book) => {
      const sheet = XLSX.utils.aoa_to_sheet([
        ['名称', '数量', ''],
        ['苹果', 12, 3.5],
        ['合计', null, null],
      ])
      sheet['!merges'] = [{ s: { r: 2, c: 0 }, e: { r: 2, c: 2 } }]
      XLSX.utils.book_append_sheet(book, sheet, '库存')
      XLSX.utils.book_append_sheet(book, XLSX.utils.aoa_to_sheet([]), '空表')
    })
    const [stock, empty] = parseWorkbook('Stock.XLSX', bytes)
    expect(stock!.name).toBe('库存')
    expect(stock!.columns).toEqual(['A', 'B', 'C'])
    expect(stock!.firstRow).toBe(1)
    expect(stock!.rows[1]!.map((c) => [c.text, c.numeric])).toEqual([
      ['苹果', false],
      ['12', true],
      ['3.5', true],
    ])
    expect(stock!.rows[2]).toEqual([{ col: 0, text: '合计', numeric: false, rowSpan: 1, colSpan: 3 }])
    expect(stock!.truncatedRows || stock!.truncatedCols).toBe(false)
    expect(empty).toMatchObject({ name: '空表', rows: [], columns: [] })
  })

  it('clips merges and marks truncation at the limits', () => {
    const bytes = xlsxBytes((book) => {
      const rows = Array.from({ length: 8 }, (_, r) => Array.from({ length: 6 }, (_, c) => `${r}:${c}`))
      const sheet = XLSX.utils.aoa_to_sheet(rows)
      sheet['!merges'] = [{ s: { r: 2, c: 2 }, e: { r: 6, c: 5 } }]
      XLSX.utils.book_append_sheet(book, sheet, 'S')
    })
    const [sheet] = parseWorkbook('s.xlsx', bytes, { maxRows: 4, maxCols: 4 })
    expect(sheet!.rows).toHaveLength(4)
    expect(sheet!.columns).toEqual(['A', 'B', 'C', 'D'])
    expect(sheet!.truncatedRows).toBe(true)
    expect(sheet!.truncatedCols).toBe(true)
    expect(sheet!.rows[2]!.find((c) => c.col === 2)).toMatchObject({ rowSpan: 2, colSpan: 2 })
    expect(sheet!.rows[3]!.map((c) => c.col)).toEqual([0, 1])
  })

  it('shows 1000 of 5000 CSV rows', () => {
    const csv = Array.from({ length: 5000 }, (_, i) => `${i},row ${i}`).join('\n')
    const [sheet] = parseWorkbook('big.csv', bytesOf(csv))
    expect(sheet!.rows).toHaveLength(1000)
    expect(sheet!.truncatedRows).toBe(true)
  })

  it('reads a GB18030 CSV with a byte-order mark and a TSV', () => {
    // "名称,大小\n文件,3" in GB18030
    const gb = new Uint8Array([0xc3, 0xfb, 0xb3, 0xc6, 0x2c, 0xb4, 0xf3, 0xd0, 0xa1, 0x0a, 0xce, 0xc4, 0xbc, 0xfe, 0x2c, 0x33])
    const [csv] = parseWorkbook('gb.csv', gb.buffer)
    expect(csv!.rows.map((row) => row.map((c) => c.text))).toEqual([
      ['名称', '大小'],
      ['文件', '3'],
    ])
    const [tsv] = parseWorkbook('t.tsv', bytesOf('\uFEFFa\tb\n1\t2'))
    expect(tsv!.rows.map((row) => row.map((c) => c.text))).toEqual([
      ['a', 'b'],
      ['1', '2'],
    ])
  })

  it('refuses an Office Open XML name whose bytes are no zip', () => {
    expect(() => parseWorkbook('fake.xlsm', bytesOf('name,size'))).toThrow('不是有效的工作簿')
  })
})
