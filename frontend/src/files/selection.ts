import { computed, shallowRef, watch, type Ref } from 'vue'

/**
 * The batch selection of the files page: a map from node id to node that outlives page changes,
 * and the anchor of Shift ranges: the node last ticked, by id, so rows added or removed around
 * it move the range with it. The anchor is dropped when its row leaves the list and when
 * `page` (what the rows are a page of) changes.
 */
export function createSelection<N extends { id: string }>(rows: Readonly<Ref<readonly N[]>>, page: () => unknown = () => null) {
  const selected = shallowRef<ReadonlyMap<string, N>>(new Map())
  let anchor: string | null = null
  watch(
    rows,
    (now) => {
      if (anchor !== null && !now.some((row) => row.id === anchor)) anchor = null
    },
    { flush: 'sync' },
  )
  watch(page, () => (anchor = null), { flush: 'sync' })

  const update = (change: (map: Map<string, N>) => void) => {
    const next = new Map(selected.value)
    change(next)
    selected.value = next
  }

  /** Toggles one row and makes it the anchor. */
  function toggle(index: number): void {
    const row = rows.value[index]
    if (!row) return
    anchor = row.id
    update((map) => (map.has(row.id) ? map.delete(row.id) : map.set(row.id, row)))
  }

  /**
   * Adds every row from the anchor to this one, both included; removes nothing. Without an
   * anchor on the list, the row alone is added and becomes the anchor.
   */
  function addRange(index: number): void {
    const row = rows.value[index]
    if (!row) return
    let at = rows.value.findIndex((candidate) => candidate.id === anchor)
    if (at < 0) {
      anchor = row.id
      at = index
    }
    const from = Math.min(at, index)
    const to = Math.max(at, index)
    update((map) => {
      for (const node of rows.value.slice(from, to + 1)) map.set(node.id, node)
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
    anchor = null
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
