import { describe, expect, it } from 'vitest'
import {
  codeForMode,
  isAccessCodeValid,
  randomAccessCode,
  sanitizeAccessCode,
  SIMPLE_ACCESS_CODES,
  simpleAccessCode,
  uniformSource,
  type RandomBytes,
} from '../src/shares/accessCode'

/** Pearson's statistic of digit counts against equal shares. */
function chiSquare(counts: number[]): number {
  const total = counts.reduce((sum, n) => sum + n, 0)
  const expected = total / counts.length
  return counts.reduce((sum, n) => sum + (n - expected) ** 2 / expected, 0)
}

/**
 * Upper bound for 9 degrees of freedom: a fair source exceeds it with probability about 1e-6.
 * Taking each byte's remainder modulo 10 instead (digits 0-5 come 26 times in 256, 6-9 only 25)
 * gives about 119 on average over 300,000 digits.
 */
const CHI_SQUARE_BOUND_9 = 45

/** A byte source that walks 0, 1, …, 255 and starts over: every byte value equally often. */
function cyclingBytes(): RandomBytes {
  let next = 0
  return (bytes) => {
    for (let i = 0; i < bytes.length; i++) bytes[i] = next++ % 256
    return bytes
  }
}

/** A byte source that hands out the given bytes in order, then zeros. */
function scriptedBytes(values: number[]): RandomBytes {
  const queue = [...values]
  return (bytes) => {
    bytes.fill(0)
    bytes.set(queue.splice(0, bytes.length))
    return bytes
  }
}

describe('random access code', () => {
  it('is six ASCII digits', () => {
    for (let i = 0; i < 500; i++) expect(randomAccessCode()).toMatch(/^[0-9]{6}$/)
  })

  it('draws every digit, in every position, uniformly (chi-square over 50,000 codes)', () => {
    const codes = 50_000
    const overall = Array(10).fill(0)
    const byPosition = Array.from({ length: 6 }, () => Array(10).fill(0))
    for (let i = 0; i < codes; i++) {
      const code = randomAccessCode()
      for (let p = 0; p < 6; p++) {
        const digit = code.charCodeAt(p) - 48
        overall[digit] += 1
        byPosition[p][digit] += 1
      }
    }
    expect(chiSquare(overall)).toBeLessThan(CHI_SQUARE_BOUND_9)
    for (const counts of byPosition) expect(chiSquare(counts)).toBeLessThan(CHI_SQUARE_BOUND_9)
  })

  it('rejects the bytes 250 to 255 so that every digit is equally likely', () => {
    // Over whole cycles of all 256 byte values each digit comes exactly 25 times per cycle.
    const counts = Array(10).fill(0)
    const below = uniformSource(cyclingBytes())
    for (let i = 0; i < 250 * 40; i++) counts[below(10)] += 1
    expect(counts).toEqual(Array(10).fill(1000))
    // The remainder of every byte would have shown the bias the bound is there to catch.
    const naive = Array(10).fill(0)
    for (let i = 0; i < 300_000; i++) naive[(i % 256) % 10] += 1
    expect(chiSquare(naive)).toBeGreaterThan(CHI_SQUARE_BOUND_9)
  })

  it('draws again on a rejected byte', () => {
    const code = randomAccessCode(scriptedBytes([255, 250, 3, 251, 14, 25, 36, 47, 58]))
    expect(code).toBe('345678')
  })

  it.each([0, 257, 1.5])('refuses a bound of %s', (bound) => {
    expect(() => uniformSource()(bound)).toThrow(RangeError)
  })
})

describe('simple access code', () => {
  it('is one of the eight easy codes, each six digits', () => {
    expect(SIMPLE_ACCESS_CODES).toHaveLength(8)
    for (const code of SIMPLE_ACCESS_CODES) expect(code).toMatch(/^[0-9]{6}$/)
    expect(new Set(SIMPLE_ACCESS_CODES).size).toBe(8)
  })

  it('never offers the code already in the field', () => {
    let current = ''
    for (let i = 0; i < 300; i++) {
      const next = simpleAccessCode(current)
      expect(SIMPLE_ACCESS_CODES).toContain(next)
      expect(next).not.toBe(current)
      current = next
    }
  })

  it('offers each of the other seven codes', () => {
    const seen = new Set<string>()
    for (let i = 0; i < 500; i++) seen.add(simpleAccessCode('111111'))
    expect([...seen].sort()).toEqual(SIMPLE_ACCESS_CODES.filter((code) => code !== '111111').sort())
  })
})

describe('typing and validity', () => {
  it.each([
    ['12a45678', '124567'],
    ['1234567a', '123456'],
    [' 12 34 ', '1234'],
    ['１２３', ''],
    ['abc', ''],
    ['000000', '000000'],
  ])('%j keeps %j', (typed, kept) => {
    expect(sanitizeAccessCode(typed)).toBe(kept)
  })

  it.each([
    ['none', '', true],
    ['none', '12', true],
    ['random', '123456', true],
    ['simple', '111111', true],
    ['random', '12345', false],
    ['random', '', false],
    ['simple', '1234567', false],
  ] as const)('mode %s with %j is valid: %s', (mode, code, valid) => {
    expect(isAccessCodeValid(mode, code)).toBe(valid)
  })

  it('gives each mode its starting code', () => {
    expect(codeForMode('none', '123456')).toBe('')
    expect(codeForMode('random', '')).toMatch(/^[0-9]{6}$/)
    expect(SIMPLE_ACCESS_CODES).toContain(codeForMode('simple', '111111'))
  })
})
