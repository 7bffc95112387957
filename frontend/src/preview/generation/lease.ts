import { isAccountLeft } from '../../api/account'
import { request } from './limits'
import type { PreviewApi } from './types'

/** The group under which this client claims the right to generate. */
export const PREVIEW_LEASE_GROUP = 'cloud'

/**
 * Runs `work` while holding the node's generation lease. When another client holds it, the
 * work is skipped (resolves `false`); when the lease service cannot be reached, the work runs
 * without a lease. The work of an account that has left does not run.
 */
export async function withPreviewLease(api: PreviewApi, nodeId: string, work: () => Promise<void>): Promise<boolean> {
  let token: string | null = null
  try {
    const answer = await request('预览租约', () => api.files.claimPreviewLease(nodeId, PREVIEW_LEASE_GROUP))
    if (!answer.acquired) return false
    token = answer.token
  } catch (error) {
    if (isAccountLeft(error)) throw error
    // Generation goes on without a lease.
  }
  try {
    await work()
    return true
  } finally {
    const held = token
    if (held) await request('释放预览租约', () => api.files.releasePreviewLease(nodeId, PREVIEW_LEASE_GROUP, held)).catch(() => undefined)
  }
}
