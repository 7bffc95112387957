import { invoke } from './bridge'

/** Events the desktop program sends about the main window. */
export const WINDOW_EVENTS = {
  closeRequested: 'window://close-requested',
  resized: 'window://resized',
  focus: 'window://focus',
  blur: 'window://blur',
  dragEnter: 'window://drag-enter',
  dragOver: 'window://drag-over',
  dragDrop: 'window://drag-drop',
  dragLeave: 'window://drag-leave',
} as const

/** The main window ("main"), the only window the program has. */
export const appWindow = {
  isDecorated: () => invoke<boolean>('plugin:window|is_decorated'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  minimize: () => invoke<null>('plugin:window|minimize'),
  toggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
  setTitle: (value: string) => invoke<null>('plugin:window|set_title', { value }),
}
