import { describe, expect, it } from 'vitest'
import { formatBytes, formatDateTime, percentOf } from '../src/i18n'

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [102400, '100 KB'],
    [-2048, '-2.0 KB'],
    [1048576, '1.0 MB'],
    [5000 * 1099511627776, '5000 TB'],
    [2048 * 1099511627776, '2048 TB'],
    ['1536', '1.5 KB'],
    [1536n, '1.5 KB'],
    ['abc', '—'],
    [Number.NaN, '—'],
    [Number.POSITIVE_INFINITY, '—'],
    [undefined, '—'],
    [Symbol('x'), '—'],
  ])('%s gives %s', (value, expected) => {
    expect(formatBytes(value)).toBe(expected)
  })
})

describe('percentOf', () => {
  it.each([
    [5, 0, 0],
    [5, -1, 0],
    [5, Number.NaN, 0],
    [0, 100, 0],
    [-5, 100, 0],
    [150, 100, 100],
    [1, 3, 100 / 3],
    ['25', '200', 12.5],
  ])('percentOf(%s, %s) = %s', (value, total, expected) => {
    expect(percentOf(value, total)).toBeCloseTo(expected, 10)
  })
})

describe('formatDateTime', () => {
  it('gives "—" for an invalid date', () => {
    expect(formatDateTime('not a date')).toBe('—')
    expect(formatDateTime(Number.NaN)).toBe('—')
  })

  it("uses the platform's rendering for the language, from a time text or milliseconds", () => {
    const ms = Date.UTC(2024, 4, 6, 7, 8, 9)
    expect(formatDateTime(ms, 'en')).toBe(new Date(ms).toLocaleString('en'))
    expect(formatDateTime(new Date(ms).toISOString())).toBe(new Date(ms).toLocaleString('zh-CN'))
  })
})
