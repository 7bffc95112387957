import { onMounted } from 'vue'
import { previewFailureKind, type PreviewFailure, type PreviewSpec } from './spec'

/** The stored file a viewer shows. */
export interface PreviewFileNode {
  id: string
  name: string
  type?: string
  size?: unknown
  mimeType?: string | null
  preview?: unknown
}

/** Reads of a stored object through the native side (the transfer adapter). */
export interface PreviewReader {
  /** The whole object; fails with a text containing "PREVIEW_TOO_LARGE" above the cap. */
  readRemote(url: string, maxBytes: number): Promise<ArrayBuffer>
  /** The bytes start..end, end inclusive. */
  readRemoteRange(url: string, start: number, end: number): Promise<ArrayBuffer>
}

export interface ViewerContext {
  node: PreviewFileNode
  spec: PreviewSpec
  /** The short-lived read address of the stored object. */
  url: string
  read(maxBytes: number): Promise<ArrayBuffer>
  readRange(start: number, endInclusive: number): Promise<ArrayBuffer>
}

export interface ViewerEvents {
  ready: []
  fail: [reason: PreviewFailure]
}

export interface ViewerEmit {
  (event: 'ready'): void
  (event: 'fail', reason: PreviewFailure): void
}

/**
 * A viewer's start: `load` runs once the viewer is mounted, then the dialog hears `ready`, or
 * `fail` with the kind of failure. A viewer closed before its load ended tells nothing (an
 * unmounted component's events reach no one).
 */
export function useViewerStart(emit: ViewerEmit, load: () => Promise<void>): void {
  onMounted(async () => {
    try {
      await load()
      emit('ready')
    } catch (error) {
      emit('fail', previewFailureKind(error))
    }
  })
}

export function createViewerContext(node: PreviewFileNode, spec: PreviewSpec, url: string, reader: PreviewReader): ViewerContext {
  return {
    node,
    spec,
    url,
    read: (maxBytes) => reader.readRemote(url, maxBytes),
    readRange: (start, endInclusive) => reader.readRemoteRange(url, start, endInclusive),
  }
}
