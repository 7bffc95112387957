// Its own module, so that the worker's address is known only once PDFs are opened.
import workerUrl from 'pdfjs-dist/build/pdf.worker.min.mjs?url'

export default workerUrl
