import { shallowRef } from 'vue'
import type { Share } from '../api'

export interface ShareStatusApi {
  shares: { current(nodeIds: string[]): Promise<{ items: Share[] }> }
}

/** Share states that make a share no longer current. */
const ENDED: ReadonlySet<string> = new Set(['REVOKED', 'BLOCKED'])

/**
 * The current share of every listed node. Each load asks once per distinct id (nothing at all
 * for no rows); an answer that arrives after a newer load started is dropped; a failure empties
 * the map.
 */
export function createShareStatus(api: ShareStatusApi, onError: (error: unknown) => void) {
  const byNode = shallowRef<ReadonlyMap<string, Share>>(new Map())
  let requests = 0

  async function load(nodeIds: readonly string[]): Promise<void> {
    const request = ++requests
    const ids = [...new Set(nodeIds)]
    if (ids.length === 0) {
      byNode.value = new Map()
      return
    }
    try {
      const answer = await api.shares.current(ids)
      if (request !== requests) return
      byNode.value = new Map(answer.items.map((share) => [share.nodeId, share]))
    } catch (error) {
      if (request !== requests) return
      byNode.value = new Map()
      onError(error)
    }
  }

  /** A share just created counts at once, unless it is already over. */
  function added(share: Share): void {
    if (ENDED.has(share.status)) return
    byNode.value = new Map(byNode.value).set(share.nodeId, share)
  }

  return { byNode, load, added }
}
