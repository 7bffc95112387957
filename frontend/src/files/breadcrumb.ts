// The trail of folders from below the root down to the folder being browsed.

export interface Crumb {
  id: string
  name: string
}

/** What the header shows: the whole trail, or its first entry, a menu of the middle and the last two. */
export type CrumbView = { kind: 'full'; entries: Crumb[] } | { kind: 'collapsed'; first: Crumb; hidden: Crumb[]; last: Crumb[] }

/** Trails of up to this many entries are shown whole. */
const SHOWN_WHOLE = 3

export function crumbView(trail: readonly Crumb[]): CrumbView {
  if (trail.length <= SHOWN_WHOLE) return { kind: 'full', entries: [...trail] }
  return { kind: 'collapsed', first: trail[0], hidden: trail.slice(1, -2), last: trail.slice(-2) }
}

/**
 * The trail after opening `folder`: from search results it becomes the only entry; a folder
 * already on the trail cuts it after itself; any other folder is appended.
 */
export function trailAfterOpening(trail: readonly Crumb[], folder: Crumb, fromSearch: boolean): Crumb[] {
  const entry = { id: folder.id, name: folder.name }
  if (fromSearch) return [entry]
  const at = trail.findIndex((crumb) => crumb.id === folder.id)
  if (at >= 0) return trail.slice(0, at + 1)
  return [...trail, entry]
}
