import type { Api } from './api'
import type { FileNode } from './types'

export interface MoveResult {
  total: number
  moved: number
  failures: Array<{ name: string; error: unknown }>
  movedNames: string[]
}

/** What a move needs of the service API. */
export interface MoveApi {
  files: Pick<Api['files'], 'move' | 'moveMany'>
}

/** Moves a selection: one node with a single move, several with one batch request. */
export async function moveNodes(api: MoveApi, nodes: Array<Pick<FileNode, 'id' | 'name'>>, parentId: string | null): Promise<MoveResult> {
  if (nodes.length === 1) {
    const node = await api.files.move(nodes[0].id, parentId)
    return { total: 1, moved: 1, failures: [], movedNames: [node.name] }
  }
  const answer = await api.files.moveMany(
    nodes.map((node) => node.id),
    parentId,
  )
  const nameOf = (id: string) => nodes.find((node) => node.id === id)?.name ?? id
  return {
    total: answer.items.length,
    moved: answer.moved,
    failures: answer.items.filter((item) => !item.ok).map((item) => ({ name: nameOf(item.id), error: item.error })),
    movedNames: answer.items.filter((item) => item.ok).map((item) => nameOf(item.id)),
  }
}
