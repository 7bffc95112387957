import type { PreviewApi } from './types'

/** The group under which this client claims the right to generate. */
export const PREVIEW_LEASE_GROUP = 'cloud'

/**
 * Runs `work` while holding the node's generation lease. When another client holds it, the
 * work is skipped (resolves `false`); when the lease service cannot be reached, the work runs
 * without a lease.
 */
export async function withPreviewLease(api: PreviewApi, nodeId: string, work: () => Promise<void>): Promise<boolean> {
  let token: string | null = null
  try {
    const answer = await api.files.claimPreviewLease(nodeId, PREVIEW_LEASE_GROUP)
    if (!answer.acquired) return false
    token = answer.token
  } catch {
    // Generation goes on without a lease.
  }
  try {
    await work()
    return true
  } finally {
    if (token) await api.files.releasePreviewLease(nodeId, PREVIEW_LEASE_GROUP, token).catch(() => undefined)
  }
}
