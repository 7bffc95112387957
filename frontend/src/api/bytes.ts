// Byte counts from the service are decimal texts (they may exceed 2^53): they are compared and
// combined as arbitrary-precision integers, never as floating point.

/** A byte count as sent by the service: decimal text, or a whole number from older answers. */
export type ByteCount = string | number

const DECIMAL = /^[+-]?\d+$/

/** The count as an integer; fails on anything that is not a whole decimal number. */
export function toBigInt(value: ByteCount | bigint): bigint {
  if (typeof value === 'bigint') return value
  if (typeof value === 'number') {
    if (!Number.isSafeInteger(value)) throw new RangeError(`not a whole byte count: ${value}`)
    return BigInt(value)
  }
  const text = value.trim()
  if (!DECIMAL.test(text)) throw new RangeError(`not a decimal byte count: ${JSON.stringify(value)}`)
  return BigInt(text)
}

/** -1, 0 or 1 as `a` is below, equal to or above `b`. */
export function compareBytes(a: ByteCount | bigint, b: ByteCount | bigint): -1 | 0 | 1 {
  const x = toBigInt(a)
  const y = toBigInt(b)
  return x < y ? -1 : x > y ? 1 : 0
}

/** The decimal text of an integer count. */
export function bytesText(value: bigint): string {
  return value.toString()
}
