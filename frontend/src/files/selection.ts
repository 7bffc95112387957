import { computed, shallowRef, type Ref } from 'vue'

/**
 * The batch selection of the files page: a map from node id to node that outlives page changes,
 * and the anchor row for Shift ranges.
 */
export function createSelection<N extends { id: string }>(rows: Readonly<Ref<readonly N[]>>) {
  const selected = shallowRef<ReadonlyMap<string, N>>(new Map())
  let anchor = 0

  const update = (change: (map: Map<string, N>) => void) => {
    const next = new Map(selected.value)
    change(next)
    selected.value = next
  }

  /** Toggles one row and makes it the anchor. */
  function toggle(index: number): void {
    const row = rows.value[index]
    if (!row) return
    anchor = index
    update((map) => (map.has(row.id) ? map.delete(row.id) : map.set(row.id, row)))
  }

  /** Adds every row from the anchor to this one, both included; removes nothing. */
  function addRange(index: number): void {
    const from = Math.max(0, Math.min(anchor, index))
    const to = Math.min(rows.value.length - 1, Math.max(anchor, index))
    update((map) => {
      for (let i = from; i <= to; i += 1) map.set(rows.value[i].id, rows.value[i])
    })
  }

  const allSelected = computed(() => rows.value.length > 0 && rows.value.every((row) => selected.value.has(row.id)))
  const someSelected = computed(() => !allSelected.value && rows.value.some((row) => selected.value.has(row.id)))

  /** Removes the page's rows when all are selected, else adds them all. */
  function toggleAll(): void {
    const removing = allSelected.value
    update((map) => {
      for (const row of rows.value) {
        if (removing) map.delete(row.id)
        else map.set(row.id, row)
      }
    })
  }

  function clear(): void {
    selected.value = new Map()
    anchor = 0
  }

  /** What a node's own move acts on: the whole selection when the node is part of one of several, else the node. */
  function targetsFor(node: N): N[] {
    if (selected.value.size > 1 && selected.value.has(node.id)) return [...selected.value.values()]
    return [node]
  }

  return {
    selected,
    count: computed(() => selected.value.size),
    allSelected,
    someSelected,
    has: (id: string) => selected.value.has(id),
    toggle,
    addRange,
    toggleAll,
    clear,
    targetsFor,
  }
}

export type Selection<N extends { id: string }> = ReturnType<typeof createSelection<N>>
