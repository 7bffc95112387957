import { invoke } from '../platform'

/** What closing the window does, as the desktop program stores it. */
export type CloseAction = 'exit' | 'tray'

export function isCloseAction(value: unknown): value is CloseAction {
  return value === 'exit' || value === 'tray'
}

/** The stored choice; null when none is stored (or the stored value is unusable). */
export async function readClosePreference(): Promise<CloseAction | null> {
  const stored = await invoke<unknown>('close_preference')
  return isCloseAction(stored) ? stored : null
}

export function saveClosePreference(action: CloseAction): Promise<unknown> {
  return invoke('set_close_preference', { action })
}
