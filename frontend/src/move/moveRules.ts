// Where files and folders may move: the rules shared by the move dialog and drag-to-move.

/** What the rules read of a node. */
export interface MoveNode {
  id: string
  type: string
  parentId?: string | null
  /** The full path, "/" separated; tells a folder's descendants. */
  path?: string | null
  protected?: boolean | null
  protectedRole?: string | null
}

/** System-protected folders cannot be renamed, moved, deleted or dragged. */
export const isProtectedNode = (node: MoveNode) => Boolean(node.protectedRole) || node.protected === true

/** `candidate` lies inside `folder` (at any depth), judged by their paths. */
export function isInside(candidate: Pick<MoveNode, 'path'>, folder: Pick<MoveNode, 'path'>): boolean {
  if (!candidate.path || !folder.path) return false
  return candidate.path.startsWith(`${folder.path}/`)
}

/** Moving `node` into `destination` would put a folder into itself or one of its own folders. */
export function movesIntoItself(node: MoveNode, destination: Pick<MoveNode, 'id' | 'path'>): boolean {
  return node.type === 'FOLDER' && (destination.id === node.id || isInside(destination, node))
}

/** A folder of the move dialog is disabled when some target is that folder or holds it. */
export function folderForbidden(folder: Pick<MoveNode, 'id' | 'path'>, targets: readonly MoveNode[]): boolean {
  return targets.some((target) => movesIntoItself(target, folder))
}

/** Every target already lies in the destination (null: the root): nothing to move. */
export function alreadyInDestination(targets: readonly MoveNode[], destinationId: string | null): boolean {
  return targets.length > 0 && targets.every((target) => (target.parentId ?? null) === destinationId)
}

/**
 * The nodes a drop of `dragged` onto `target` moves: the whole selection when the dragged node
 * belongs to a selection of several, else the dragged node alone; never the target itself,
 * and never a protected node (a selection may hold protected folders, which cannot move).
 */
export function nodesToMove<N extends MoveNode>(dragged: N, selection: readonly N[], target: Pick<MoveNode, 'id'>): N[] {
  const several = selection.length > 1 && selection.some((node) => node.id === dragged.id)
  const nodes = several ? selection : [dragged]
  return nodes.filter((node) => node.id !== target.id && !isProtectedNode(node))
}

/**
 * A row accepts a drop when it is a folder other than the dragged node's current parent and
 * none of the moved folders would land in itself or in one of its own folders. Checking every
 * moved folder (not only the dragged one) keeps a selection from moving a folder into its own
 * subfolder.
 */
export function acceptsDrop(target: MoveNode, dragged: MoveNode, moved: readonly MoveNode[]): boolean {
  if (target.type !== 'FOLDER') return false
  if ((dragged.parentId ?? null) === target.id) return false
  if (moved.length === 0) return false
  return !movesIntoItself(dragged, target) && moved.every((node) => !movesIntoItself(node, target))
}

/** A press can start a drag: primary button, mouse or pen, outside search, not on a protected node. */
export function canStartDrag(event: { button: number; pointerType: string }, node: MoveNode, searching: boolean): boolean {
  return event.button === 0 && event.pointerType !== 'touch' && !searching && !isProtectedNode(node)
}
