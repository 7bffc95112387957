import { inject, type InjectionKey } from 'vue'
import type { FileNode } from '../api'
import type { DragToMove } from '../move/dragMove'
import type { FilesView } from './filesView'
import type { HoverNode } from './hoverPreview'

/** What the hover preview offers the rows. */
export interface HoverControls {
  schedule(event: { currentTarget: EventTarget | null; clientX: number; clientY: number }, node: HoverNode): void
  dismiss(): void
  clear(): void
  hide(): void
}

/** The files view's state and the hover preview, shared with its parts. */
export interface FilesViewContext {
  view: FilesView
  hover(): HoverControls | null
  /** Formats a node's modification time in the active language. */
  modified(node: FileNode): string
  /** Dragging rows and tiles onto folders. */
  drag: DragToMove<FileNode>
}

export const FILES_VIEW_KEY: InjectionKey<FilesViewContext> = Symbol('tessaro.files-view')

export function useFilesViewContext(): FilesViewContext {
  const context = inject(FILES_VIEW_KEY, undefined)
  if (!context) throw new Error('files view parts need the files view')
  return context
}
