import { computed, shallowRef } from 'vue'

export interface BackfillOptions<N> {
  /** Whether a listed node should get thumbnails made. */
  eligible(node: N): boolean
  /** Makes them; its outcome does not matter. */
  generate(node: N): Promise<unknown>
  /** The queue ran dry after a generation: the page reloads to show the results. */
  drained(): void
}

/**
 * Makes missing thumbnails of listed files, strictly one node at a time. A node id is queued
 * once for the life of the queue; every new row list drops queued nodes that are no longer
 * listed or no longer eligible and adds new eligible ones in row order. `stop` lets a running
 * generation finish and starts nothing after it.
 */
export function createBackfillQueue<N extends { id: string }>(options: BackfillOptions<N>) {
  const waiting = shallowRef<N[]>([])
  const running = shallowRef<N | null>(null)
  const seen = new Set<string>()
  let stopped = false

  function rowsChanged(rows: readonly N[]): void {
    if (stopped) return
    const listed = new Map(rows.map((row) => [row.id, row]))
    const kept: N[] = []
    for (const node of waiting.value) {
      const row = listed.get(node.id)
      if (row && options.eligible(row)) kept.push(row)
    }
    for (const row of rows) {
      if (seen.has(row.id) || !options.eligible(row)) continue
      seen.add(row.id)
      kept.push(row)
    }
    // The running node's badge count follows what the list says of it now.
    const current = running.value && listed.get(running.value.id)
    if (current) running.value = current
    waiting.value = kept
    next()
  }

  function next(): void {
    if (stopped || running.value) return
    const [node, ...rest] = waiting.value
    if (!node) return
    waiting.value = rest
    running.value = node
    void options
      .generate(node)
      .catch(() => undefined)
      .finally(() => {
        running.value = null
        if (stopped) return
        if (waiting.value.length > 0) next()
        else options.drained()
      })
  }

  return {
    /** Nodes waiting and still eligible, plus the running one while it is. */
    count: computed(() => waiting.value.length + (running.value && options.eligible(running.value) ? 1 : 0)),
    rowsChanged,
    stop(): void {
      stopped = true
      waiting.value = []
    },
  }
}

export type BackfillQueue<N extends { id: string }> = ReturnType<typeof createBackfillQueue<N>>
