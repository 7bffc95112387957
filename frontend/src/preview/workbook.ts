import * as XLSX from '@e965/xlsx'
import { decodeText } from './spec'

// Reading spreadsheets for the sheet viewer: at most a fixed window of rows and columns.

export interface SheetLimits {
  maxRows: number
  maxCols: number
}

export const DEFAULT_SHEET_LIMITS: SheetLimits = { maxRows: 1000, maxCols: 100 }

export interface SheetCell {
  text: string
  numeric: boolean
  rowSpan?: number
  colSpan?: number
}

export interface ParsedSheet {
  name: string
  /** Shown rows; cells covered by a merge are left out of their row. */
  rows: Array<Array<SheetCell & { col: number }>>
  /** Letters of the shown columns. */
  columns: string[]
  /** 1-based number of the first shown row. */
  firstRow: number
  truncatedRows: boolean
  truncatedCols: boolean
}

const ZIP_MAGIC = [0x50, 0x4b, 0x03, 0x04]

export function parseWorkbook(name: string, bytes: ArrayBuffer, limits: SheetLimits = DEFAULT_SHEET_LIMITS): ParsedSheet[] {
  const lower = name.toLowerCase()
  const data = new Uint8Array(bytes)
  if (/\.(xlsx|xlsm|ods)$/.test(lower) && !ZIP_MAGIC.every((byte, i) => data[i] === byte)) throw new Error('不是有效的工作簿')
  const options: XLSX.ParsingOptions = { sheetRows: limits.maxRows + 1, cellHTML: false, cellFormula: false, dense: false }
  let book: XLSX.WorkBook
  if (/\.(csv|tsv)$/.test(lower)) {
    const text = decodeText(data).replace(/^\uFEFF/, '')
    book = XLSX.read(text, { ...options, type: 'string', ...(lower.endsWith('.tsv') ? { FS: '\t' } : {}) })
  } else {
    book = XLSX.read(data, { ...options, type: 'array' })
  }
  return book.SheetNames.map((sheetName) => readSheet(sheetName, book.Sheets[sheetName], limits))
}

function readSheet(name: string, sheet: XLSX.WorkSheet | undefined, limits: SheetLimits): ParsedSheet {
  const empty: ParsedSheet = { name, rows: [], columns: [], firstRow: 1, truncatedRows: false, truncatedCols: false }
  const ref = sheet?.['!ref']
  if (!sheet || !ref) return empty
  const range = XLSX.utils.decode_range(ref)
  const rowCount = range.e.r - range.s.r + 1
  const colCount = range.e.c - range.s.c + 1
  const rows = Math.min(rowCount, limits.maxRows)
  const cols = Math.min(colCount, limits.maxCols)
  const lastRow = range.s.r + rows - 1
  const lastCol = range.s.c + cols - 1

  const spans = new Map<string, { rowSpan: number; colSpan: number }>()
  const covered = new Set<string>()
  for (const merge of sheet['!merges'] ?? []) {
    const { s, e } = merge
    if (s.r < range.s.r || s.r > lastRow || s.c < range.s.c || s.c > lastCol) continue
    const endRow = Math.min(e.r, lastRow)
    const endCol = Math.min(e.c, lastCol)
    spans.set(`${s.r}:${s.c}`, { rowSpan: endRow - s.r + 1, colSpan: endCol - s.c + 1 })
    for (let r = s.r; r <= endRow; r++) for (let c = s.c; c <= endCol; c++) if (r !== s.r || c !== s.c) covered.add(`${r}:${c}`)
  }

  const out: ParsedSheet['rows'] = []
  for (let r = range.s.r; r <= lastRow; r++) {
    const row: ParsedSheet['rows'][number] = []
    for (let c = range.s.c; c <= lastCol; c++) {
      const key = `${r}:${c}`
      if (covered.has(key)) continue
      const cell = sheet[XLSX.utils.encode_cell({ r, c })] as XLSX.CellObject | undefined
      const item: SheetCell & { col: number } = {
        col: c,
        text: cell ? XLSX.utils.format_cell(cell) : '',
        numeric: cell?.t === 'n',
      }
      const span = spans.get(key)
      if (span) Object.assign(item, span)
      row.push(item)
    }
    out.push(row)
  }
  const columns: string[] = []
  for (let c = range.s.c; c <= lastCol; c++) columns.push(XLSX.utils.encode_col(c))
  return {
    name,
    rows: out,
    columns,
    firstRow: range.s.r + 1,
    truncatedRows: rowCount > limits.maxRows || range.e.r >= limits.maxRows,
    truncatedCols: colCount > limits.maxCols,
  }
}
