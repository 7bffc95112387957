// The PDF renderer and its worker, loaded on first use. No WebAssembly and no code generation:
// the page's policy allows neither, and the pure-script decoders cover what the wasm ones do.

import type { PDFDocumentLoadingTask, PDFDocumentProxy } from 'pdfjs-dist'

/** Where the renderer finds its wasm-free decoders (copied there by the build). */
export const PDF_DECODERS_URL = `${import.meta.env.BASE_URL}assets/pdfjs/`
export const PDF_FIRST_READ_BYTES = 131_072
const PDF_MIN_BYTES = 22

export type RangeReader = (start: number, endInclusive: number) => Promise<ArrayBuffer>

export async function loadPdfRenderer() {
  const [pdfjs, worker] = await Promise.all([import('pdfjs-dist'), import('./pdfWorker')])
  pdfjs.GlobalWorkerOptions.workerSrc = worker.default
  return pdfjs
}

/**
 * Opens a PDF of `size` bytes through byte ranges: the first 128 KiB at once, then only what the
 * renderer asks for. Destroying the returned task drops the document; a failed read destroys it
 * and calls `onReadFailure`.
 */
export async function openPdf(
  size: unknown,
  readRange: RangeReader,
  onReadFailure: (error: unknown) => void,
): Promise<{ task: PDFDocumentLoadingTask; document: Promise<PDFDocumentProxy> }> {
  const length = typeof size === 'string' ? Number(size) : typeof size === 'number' ? size : NaN
  if (!Number.isFinite(length) || length < PDF_MIN_BYTES) throw new Error('不是有效的 PDF 文件')
  const [pdfjs, first] = await Promise.all([loadPdfRenderer(), readRange(0, Math.min(length, PDF_FIRST_READ_BYTES) - 1)])

  class RangeTransport extends pdfjs.PDFDataRangeTransport {
    override requestDataRange(begin: number, end: number) {
      readRange(begin, end - 1).then(
        (bytes) => this.onDataRange(begin, new Uint8Array(bytes)),
        (error) => {
          // The renderer would wait for these bytes for ever: give the document up.
          this.abort()
          void task.destroy()
          onReadFailure(error)
        },
      )
    }
  }
  const transport = new RangeTransport(length, new Uint8Array(first), length <= PDF_FIRST_READ_BYTES)
  const task = pdfjs.getDocument({
    range: transport,
    length,
    disableAutoFetch: true,
    disableStream: true,
    useWasm: false,
    wasmUrl: PDF_DECODERS_URL,
    isEvalSupported: false,
  })
  return { task, document: task.promise }
}

/** Fit-to-width scale of the widest page, within 0.5..2. */
export function pdfFitScale(areaWidth: number, widestPage: number): number {
  const width = areaWidth > 0 ? areaWidth : 800
  return Math.min(2, Math.max(0.5, (width - 48) / widestPage))
}

/** One zoom step of 0.25 within 0.25..4, rounded to hundredths. */
export function pdfZoomStep(scale: number, direction: 1 | -1): number {
  return Math.round(Math.min(4, Math.max(0.25, scale + direction * 0.25)) * 100) / 100
}
