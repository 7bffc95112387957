import { toBigInt, type OrganizationQuota } from '../api'
import { formatBytes, percentOf } from '../i18n'

export type { OrganizationQuota }

/** What the quota bar shows: decimal byte counts as texts, as the service sends them. */
export interface QuotaBarInput {
  used: string
  reserved: string
  quota: string
  over: string
  organization: OrganizationQuota | null
}

export type QuotaTone = 'danger' | 'amber' | 'gradient'

export interface QuotaMeter {
  percent: number
  tone: QuotaTone
  used: string
  quota: string
}

export type PersonalQuota = { kind: 'noOwn' } | ({ kind: 'bar' } & QuotaMeter)

export type QuotaNotice = { key: 'quota.over'; size: string; tone: 'danger' } | { key: 'quota.frozenRestrict'; tone: 'danger' } | { key: 'quota.toPool'; tone: 'muted' }

export type PoolState = 'frozen' | 'debt' | 'full' | null

export interface PoolQuota extends QuotaMeter {
  name: string
  /** Formatted share of the pool the user holds; null when none. */
  mine: string | null
  state: PoolState
}

export interface QuotaView {
  personal: PersonalQuota
  notice: QuotaNotice | null
  /** Formatted size reserved by running uploads; null when none. */
  pending: string | null
  pool: PoolQuota | null
}

/**
 * A byte count from the service's decimal text, exactly (counts pass 2^53 at a few PB).
 * Anything else counts as 0: the bar shows the last known quota and never an error.
 */
export function byteCount(value: unknown): bigint {
  if (typeof value !== 'string' && typeof value !== 'number' && typeof value !== 'bigint') return 0n
  try {
    return toBigInt(value)
  } catch {
    return 0n
  }
}

function size(value: bigint): string {
  return formatBytes(value.toString())
}

/** Fill of a bar: `value` against `total`; with no total, full as soon as anything counts. */
function fill(value: bigint, total: bigint, emptyTotal: number): number {
  if (total <= 0n) return emptyTotal
  return percentOf(Number(value), Number(total))
}

/** Everything the quota bar draws, from the service's texts. */
export function quotaView(input: QuotaBarInput): QuotaView {
  const used = byteCount(input.used)
  const reserved = byteCount(input.reserved)
  const quota = byteCount(input.quota)
  const over = byteCount(input.over)
  const taken = used + reserved
  const organization = input.organization ?? null

  let personal: PersonalQuota
  if (organization && quota === 0n) {
    personal = { kind: 'noOwn' }
  } else {
    const percent = fill(taken, quota, taken > 0n ? 100 : 0)
    let tone: QuotaTone
    if (over > 0n) tone = 'danger'
    else if (organization) tone = 'gradient'
    else tone = percent >= 90 ? 'danger' : percent >= 75 ? 'amber' : 'gradient'
    personal = { kind: 'bar', percent, tone, used: size(used), quota: size(quota) }
  }

  let notice: QuotaNotice | null = null
  if (over > 0n) notice = { key: 'quota.over', size: size(over), tone: 'danger' }
  else if (organization?.frozen) notice = { key: 'quota.frozenRestrict', tone: 'danger' }
  else if (organization && quota > 0n && taken >= quota) notice = { key: 'quota.toPool', tone: 'muted' }

  let pool: PoolQuota | null = null
  if (organization) {
    const poolUsed = byteCount(organization.poolUsedBytes)
    const poolQuota = byteCount(organization.poolQuotaBytes)
    const mine = byteCount(organization.myPoolBytes)
    const state: PoolState = organization.frozen ? 'frozen' : byteCount(organization.poolOverBytes) > 0n ? 'debt' : poolUsed >= poolQuota ? 'full' : null
    pool = {
      name: organization.name,
      percent: fill(poolUsed, poolQuota, 100),
      tone: state === 'frozen' || state === 'debt' ? 'danger' : state === 'full' ? 'amber' : 'gradient',
      used: size(poolUsed),
      quota: size(poolQuota),
      mine: mine > 0n ? size(mine) : null,
      state,
    }
  }

  return { personal, notice, pending: reserved > 0n ? size(reserved) : null, pool }
}
