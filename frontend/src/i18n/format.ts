const BYTE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'] as const

/** "1.5 KB", "100 KB", "1023 B"; "—" for anything that is not a finite number. */
export function formatBytes(value: unknown): string {
  const number = toNumber(value)
  if (!Number.isFinite(number)) return '—'
  const sign = number < 0 ? '-' : ''
  let magnitude = Math.abs(number)
  let unit = 0
  while (magnitude >= 1024 && unit < BYTE_UNITS.length - 1) {
    magnitude /= 1024
    unit += 1
  }
  const digits = magnitude >= 100 || unit === 0 ? 0 : 1
  return `${sign}${magnitude.toFixed(digits)} ${BYTE_UNITS[unit]}`
}

/** The platform's local date-and-time text in `locale`; "—" for an invalid date. */
export function formatDateTime(value: string | number | Date, locale = 'zh-CN'): string {
  const date = value instanceof Date ? value : new Date(value)
  if (Number.isNaN(date.getTime())) return '—'
  return date.toLocaleString(locale)
}

/** Percentage of `value` in `total`, capped at 100, not rounded; 0 unless both are positive numbers. */
export function percentOf(value: unknown, total: unknown): number {
  const part = toNumber(value)
  const whole = toNumber(total)
  if (!Number.isFinite(whole) || whole <= 0) return 0
  if (!Number.isFinite(part) || part <= 0) return 0
  return Math.min(100, (part / whole) * 100)
}

function toNumber(value: unknown): number {
  try {
    return Number(value)
  } catch {
    return Number.NaN // symbols and objects whose conversion throws
  }
}
