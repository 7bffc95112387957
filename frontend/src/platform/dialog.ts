import { invoke } from './bridge'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export interface OpenDialogOptions {
  multiple?: boolean
  directory?: boolean
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

/** The chosen path(s), or null when the user cancelled. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { ...options })
}

/** The chosen path, or null when the user cancelled. The native dialog asks before overwriting. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { ...options })
}

export function messageDialog(message: string, options: { title?: string; kind?: 'info' | 'warning' | 'error' } = {}): Promise<null> {
  return invoke('plugin:dialog|message', { message, ...options })
}
