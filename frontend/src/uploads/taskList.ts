import { ref, shallowRef, triggerRef } from 'vue'
import { ACTIVE_PHASES, type UploadPhase } from '../upload'

// The queue's list of task views and the counts read from it. A folder upload puts thousands
// of tasks in the list, and each of them changes many times: so nothing here walks the whole
// list on the change of one task. The counts move with each change, and the list is one plain
// array (its views stay reactive one by one) that is signalled as a whole only when tasks come
// or go.

/** What the counts read of one task view. */
export interface CountedView {
  phase: UploadPhase
  canCancel: boolean
  canRetry: boolean
}

interface Standing {
  active: boolean
  cancellable: boolean
  retryable: boolean
}

const standingOf = (view: CountedView): Standing => ({
  active: ACTIVE_PHASES.includes(view.phase),
  cancellable: view.canCancel,
  retryable: view.phase === 'failed' && view.canRetry,
})

export interface TaskList<V extends CountedView> {
  /** The views in the order they came; read reactively (tracks the list's membership). */
  readonly items: ReadonlyArray<V>
  /** Tasks in a running phase (queued to committing). */
  readonly activeCount: number
  /** Tasks that can be cancelled now. */
  readonly cancellableCount: number
  /** Failed tasks that can be retried. */
  readonly retryableCount: number
  add(view: V): void
  /** To be called after a change of a view's phase, `canCancel` or `canRetry`. */
  changed(view: V): void
  remove(view: V): void
  /** Removes several views in one pass over the list. */
  removeAll(views: Iterable<V>): void
}

export function createTaskList<V extends CountedView>(): TaskList<V> {
  const items: V[] = []
  const list = shallowRef(items)
  const active = ref(0)
  const cancellable = ref(0)
  const retryable = ref(0)
  const standings = new Map<V, Standing>()
  // Where each view was put. A view only moves towards the front (when one before it leaves),
  // so its place is at or before this one.
  const placedAt = new Map<V, number>()

  function count(standing: Standing, sign: 1 | -1): void {
    if (standing.active) active.value += sign
    if (standing.cancellable) cancellable.value += sign
    if (standing.retryable) retryable.value += sign
  }

  function forget(view: V): void {
    const standing = standings.get(view)
    if (standing) count(standing, -1)
    standings.delete(view)
    placedAt.delete(view)
  }

  return {
    get items() {
      return list.value
    },
    get activeCount() {
      return active.value
    },
    get cancellableCount() {
      return cancellable.value
    },
    get retryableCount() {
      return retryable.value
    },
    add(view) {
      const standing = standingOf(view)
      standings.set(view, standing)
      placedAt.set(view, items.length)
      count(standing, 1)
      items.push(view)
      triggerRef(list)
    },
    changed(view) {
      const before = standings.get(view)
      if (!before) return
      const after = standingOf(view)
      if (after.active === before.active && after.cancellable === before.cancellable && after.retryable === before.retryable) return
      count(before, -1)
      count(after, 1)
      standings.set(view, after)
    },
    remove(view) {
      const hint = placedAt.get(view)
      if (hint === undefined) return
      let at = Math.min(hint, items.length - 1)
      while (at >= 0 && items[at] !== view) at -= 1
      forget(view)
      if (at < 0) return
      items.splice(at, 1)
      triggerRef(list)
    },
    removeAll(views) {
      const leaving = new Set<V>()
      for (const view of views) {
        if (!standings.has(view)) continue
        leaving.add(view)
        forget(view)
      }
      if (leaving.size === 0) return
      let kept = 0
      for (const view of items) {
        if (leaving.has(view)) continue
        placedAt.set(view, kept)
        items[kept] = view
        kept += 1
      }
      items.length = kept
      triggerRef(list)
    },
  }
}
