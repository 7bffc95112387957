// How reports are grouped: errors that differ only in numbers, addresses, ids or line and
// column positions share a signature.

/** Characters of the message that take part in the signature. */
export const SIGNATURE_MESSAGE_CHARS = 500
/** Characters of the stack kept in a report. */
export const STACK_CHARS = 8000

export interface ErrorText {
  message: string
  stack: string
}

function isErrorObject(value: unknown): value is Error {
  return value instanceof Error || (typeof value === 'object' && value !== null && 'message' in value && 'name' in value && 'stack' in value)
}

/** An error object: "name: message" and its stack; any other value: its text and no stack. */
export function describeError(error: unknown): ErrorText {
  if (isErrorObject(error)) {
    return { message: `${String(error.name)}: ${String(error.message)}`, stack: typeof error.stack === 'string' ? error.stack : '' }
  }
  return { message: String(error), stack: '' }
}

/** The first three "at …" frames without positions and query parts, joined with "|". */
export function stackFrames(stack: string): string {
  return stack
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line.startsWith('at '))
    .slice(0, 3)
    .map((line) =>
      line
        .replace(/:\d+:\d+/g, '')
        .replace(/\?[^\s)]*/g, '')
        .trim(),
    )
    .join('|')
}

/** The message's first 500 characters with addresses, long ids and whole numbers masked. */
export function maskMessage(message: string): string {
  return message
    .slice(0, SIGNATURE_MESSAGE_CHARS)
    .replace(/https?:\/\/\S+/g, '<url>')
    .replace(/[0-9a-fA-F]{8}-[0-9a-fA-F-]{27,}/g, '<id>')
    .replace(/\b\d+\b/g, '<n>')
}

/** djb2 over the UTF-16 code units, 32 bits, unsigned, base 36. */
export function djb2(text: string): string {
  let hash = 5381
  for (let i = 0; i < text.length; i += 1) hash = (Math.imul(hash, 33) + text.charCodeAt(i)) >>> 0
  return hash.toString(36)
}

export function signatureOf({ message, stack }: ErrorText): string {
  return djb2(maskMessage(message) + stackFrames(stack))
}
