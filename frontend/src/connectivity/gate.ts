// The probe gate kept in local storage, so that the 60 s spacing of rounds and the manual
// cooldown hold across reloads of the page (and across pages of the same origin).

import { readLocal, writeLocal } from '../platform/localStore'

export const GATE_STORAGE_KEY = 'ts-connectivity-gate'

export interface ProbeGate {
  /** ms since the epoch; 0 for never. */
  lastRoundAt: number
  /** ms since the epoch; 0 for none. */
  manualCooldownUntil: number
}

function storedObject(): Record<string, unknown> {
  try {
    const raw = readLocal(GATE_STORAGE_KEY)
    if (!raw) return {}
    const parsed: unknown = JSON.parse(raw)
    return parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {}
  } catch {
    return {}
  }
}

function numberOrZero(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0
}

/** Unreadable storage counts as never probed and no cooldown. */
export function readGate(): ProbeGate {
  const stored = storedObject()
  return { lastRoundAt: numberOrZero(stored.lastRoundAt), manualCooldownUntil: numberOrZero(stored.manualCooldownUntil) }
}

/** Merges into the stored object; a failed write is ignored. */
export function writeGate(values: Partial<ProbeGate>): void {
  // The gate only spaces rounds out; losing one write costs at most an early round.
  writeLocal(GATE_STORAGE_KEY, JSON.stringify({ ...storedObject(), ...values }))
}
