// Moving files and folders: the rules, the move dialog, the result toast and drag-to-move.
export { acceptsDrop, alreadyInDestination, canStartDrag, folderForbidden, isInside, isProtectedNode, movesIntoItself, nodesToMove, type MoveNode } from './moveRules'
export { collectFolders, FOLDER_COLLECTION_LIMIT, FOLDER_PAGE_ROWS } from './folderPages'
export { moveResultToast, showMoveResult, FAILURE_LINES, type MoveToastContext } from './moveResult'
export { useMoveDialog, type MoveAnswer, type MoveDialog, type MoveDestination, type PathEntry } from './moveDialog'
export {
  useDragToMove,
  edgeDirection,
  scrollingAncestor,
  DRAG_THRESHOLD_PX,
  EDGE_SCROLL_PX,
  EDGE_ZONE_PX,
  GHOST_OFFSET_PX,
  type DragGhost,
  type DragNode,
  type DragToMove,
} from './dragMove'
export { default as TsMoveDialog } from './TsMoveDialog.vue'
export { default as TsDragGhost } from './TsDragGhost.vue'
