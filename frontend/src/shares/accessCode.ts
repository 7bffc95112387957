// Access codes of share links: exactly six ASCII digits, or none.

export const ACCESS_CODE_LENGTH = 6

/** Easy-to-remember codes offered by the "simple" mode. */
export const SIMPLE_ACCESS_CODES = ['111111', '222222', '666666', '888888', '123456', '654321', '112233', '121212'] as const

export type AccessCodeMode = 'none' | 'simple' | 'random'

/** Fills the array with random bytes (the platform's cryptographic source by default). */
export type RandomBytes = (bytes: Uint8Array) => Uint8Array

export const cryptoRandomBytes: RandomBytes = (bytes) => crypto.getRandomValues(bytes)

/**
 * A source of whole numbers below a bound, each equally likely. A byte at or above the
 * largest multiple of the bound that fits in a byte is drawn again: taking the remainder of
 * every byte would make the low values more likely (256 is no multiple of 10).
 */
export function uniformSource(random: RandomBytes = cryptoRandomBytes) {
  const pool = new Uint8Array(32)
  let next = pool.length
  const byte = () => {
    if (next === pool.length) {
      random(pool)
      next = 0
    }
    return pool[next++]
  }
  return (bound: number): number => {
    if (!Number.isInteger(bound) || bound < 1 || bound > 256) throw new RangeError(`bound out of range: ${bound}`)
    const limit = 256 - (256 % bound)
    for (;;) {
      const value = byte()
      if (value < limit) return value % bound
    }
  }
}

/** Six digits, each drawn uniformly. */
export function randomAccessCode(random: RandomBytes = cryptoRandomBytes): string {
  const below = uniformSource(random)
  let code = ''
  for (let i = 0; i < ACCESS_CODE_LENGTH; i++) code += String(below(10))
  return code
}

/** One of the easy codes other than `current`, each equally likely. */
export function simpleAccessCode(current: string, random: RandomBytes = cryptoRandomBytes): string {
  const choices = SIMPLE_ACCESS_CODES.filter((code) => code !== current)
  return choices[uniformSource(random)(choices.length)]
}

/** What typing leaves in the field: the digits only, at most the first six. */
export function sanitizeAccessCode(text: string): string {
  return text.replace(/[^0-9]/g, '').slice(0, ACCESS_CODE_LENGTH)
}

export function isAccessCodeValid(mode: AccessCodeMode, code: string): boolean {
  return mode === 'none' || /^[0-9]{6}$/.test(code)
}

/** The code a mode starts with: a fresh one for "simple" and "random", none for "none". */
export function codeForMode(mode: AccessCodeMode, current: string, random: RandomBytes = cryptoRandomBytes): string {
  if (mode === 'simple') return simpleAccessCode(current, random)
  if (mode === 'random') return randomAccessCode(random)
  return ''
}
