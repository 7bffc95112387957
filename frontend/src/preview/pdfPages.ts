// The PDF viewer's pages: the document opened through byte ranges, one canvas per page laid out
// at the page's size, each page drawn when it comes near the visible part of the scroll area and
// drawn again at a new zoom.
import { nextTick, onBeforeUnmount, shallowRef, watch, type ShallowRef } from 'vue'
import { useIntersectionObserver } from '@vueuse/core'
import type { PDFDocumentLoadingTask, PDFDocumentProxy, RenderTask } from 'pdfjs-dist'
import { openPdf, pdfFitScale, pdfZoomStep } from './pdf'
import { previewFailureKind } from './spec'
import { useViewerStart, type ViewerContext, type ViewerEmit } from './viewer'

export interface PageSize {
  width: number
  height: number
}

/** How far outside the scroll area a page starts to be drawn, in CSS pixels. */
const DRAW_AHEAD_PX = 600

export function usePdfPages(context: ViewerContext, area: Readonly<ShallowRef<HTMLElement | null>>, emit: ViewerEmit) {
  const pages = shallowRef<PageSize[]>([])
  const scale = shallowRef(1)

  let task: PDFDocumentLoadingTask | null = null
  let pdf: PDFDocumentProxy | null = null
  let disposed = false
  const canvases = new Map<number, HTMLCanvasElement>()
  /** Scale each page was last rendered at; a page renders again only after a change. */
  const renderedAt = new Map<number, number>()
  const rendering = new Map<number, RenderTask>()

  useViewerStart(emit, async () => {
    const opened = await openPdf(context.node.size, context.readRange, (error) => {
      if (!disposed) emit('fail', previewFailureKind(error))
    })
    task = opened.task
    if (disposed) return void task.destroy()
    const document = await opened.document
    if (disposed) return
    pdf = document
    const sizes: PageSize[] = []
    for (let number = 1; number <= document.numPages; number++) {
      const viewport = (await document.getPage(number)).getViewport({ scale: 1 })
      if (disposed) return
      sizes.push({ width: viewport.width, height: viewport.height })
    }
    const widest = Math.max(1, ...sizes.map((page) => page.width))
    scale.value = pdfFitScale(area.value?.clientWidth ?? 0, widest)
    pages.value = sizes
  })

  // Once the pages are laid out, each canvas is watched for coming near the view.
  const watched = shallowRef<HTMLCanvasElement[]>([])
  watch(pages, () => void nextTick(() => (watched.value = [...canvases.values()])))
  useIntersectionObserver(
    watched,
    (entries) => {
      for (const entry of entries) if (entry.isIntersecting) void renderPage(Number((entry.target as HTMLElement).dataset.page))
    },
    { root: area, rootMargin: `${DRAW_AHEAD_PX}px 0px` },
  )

  onBeforeUnmount(() => {
    disposed = true
    for (const job of rendering.values()) job.cancel()
    void task?.destroy()
    pdf = null
  })

  function setCanvas(number: number, element: unknown) {
    if (element instanceof HTMLCanvasElement) canvases.set(number, element)
    else canvases.delete(number)
  }

  async function renderPage(number: number) {
    const canvas = canvases.get(number)
    const target = scale.value
    if (!pdf || !canvas || renderedAt.get(number) === target || rendering.has(number)) return
    const ratio = window.devicePixelRatio || 1
    try {
      const page = await pdf.getPage(number)
      const viewport = page.getViewport({ scale: target * ratio })
      canvas.width = Math.floor(viewport.width)
      canvas.height = Math.floor(viewport.height)
      const job = page.render({ canvas, viewport })
      rendering.set(number, job)
      await job.promise
      renderedAt.set(number, target)
    } catch {
      // Tried again the next time the page comes into view.
      renderedAt.delete(number)
    } finally {
      rendering.delete(number)
    }
    // Zoomed while this page rendered: bring it up to date.
    if (!disposed && scale.value !== target && isNearView(canvas)) void renderPage(number)
  }

  function isNearView(element: HTMLElement): boolean {
    const root = area.value
    if (!root) return false
    const box = root.getBoundingClientRect()
    const rect = element.getBoundingClientRect()
    return rect.bottom >= box.top - DRAW_AHEAD_PX && rect.top <= box.bottom + DRAW_AHEAD_PX
  }

  function zoom(direction: 1 | -1) {
    scale.value = pdfZoomStep(scale.value, direction)
    void nextTick(() => {
      for (const [number, canvas] of canvases) if (isNearView(canvas)) void renderPage(number)
    })
  }

  return { pages, scale, setCanvas, zoom }
}
