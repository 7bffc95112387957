import type { PreviewFileNode } from './viewer'

/** Entries the dialog can move between: the files of the caller's list. */
export function browsableItems<T extends PreviewFileNode>(items: readonly T[]): T[] {
  return items.filter((item) => item.type === 'FILE')
}

/** The neighbour of `index` in a list of `count` entries, wrapping around; null with fewer than two. */
export function neighbourIndex(index: number, count: number, direction: 1 | -1): number | null {
  if (count < 2) return null
  return (((index + direction) % count) + count) % count
}

/**
 * The entry to show after the caller's list changed: the same file when it is still there, else
 * the entry at its old position (or the last one), else none.
 */
export function followListChange<T extends PreviewFileNode>(items: readonly T[], shownId: string, oldIndex: number): T | null {
  const found = items.find((item) => item.id === shownId)
  if (found) return found
  if (items.length === 0) return null
  return items[Math.min(Math.max(oldIndex, 0), items.length - 1)]!
}

/** Arrow keys browse unless the user is typing, working a player, or busy in another dialog or menu. */
export function arrowKeysIgnored(event: KeyboardEvent, panel: HTMLElement | null): boolean {
  const target = event.target
  if (target instanceof HTMLElement) {
    if (target.closest('input, textarea, video, audio, media-controller') || target.isContentEditable) return true
  }
  const focused = document.activeElement
  if (focused instanceof HTMLElement && focused !== document.body) {
    const layer = focused.closest('[role="dialog"], [role="alertdialog"], [role="menu"]')
    if (layer && !(panel && (layer === panel || panel.contains(layer)))) return true
  }
  return false
}
