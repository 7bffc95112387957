// The items of a node's action menu and the rules that leave items out.

export const NODE_MENU_ITEMS = ['share', 'copyLink', 'rename', 'move', 'delete'] as const
export type NodeMenuItem = (typeof NODE_MENU_ITEMS)[number]

export interface MenuNode {
  type: string
  protectedRole?: string | null
}

/** A protected folder can be shared but never renamed, moved or deleted. */
const CHANGES_THE_NODE: ReadonlySet<NodeMenuItem> = new Set(['rename', 'move', 'delete'])

/** The items offered for `node`, in menu order, without the hidden ones. */
export function nodeMenuItems(node: MenuNode, hide: readonly NodeMenuItem[] = []): NodeMenuItem[] {
  return NODE_MENU_ITEMS.filter((item) => {
    if (hide.includes(item)) return false
    if (item === 'copyLink' && node.type !== 'FILE') return false
    if (CHANGES_THE_NODE.has(item) && node.protectedRole) return false
    return true
  })
}
