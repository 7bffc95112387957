/**
 * The one byte buffer of a raw native answer: a buffer as it is, a list of byte values packed
 * one per byte, a byte view copied over exactly its own range. Anything else is refused.
 */
export function toByteBuffer(answer: unknown): ArrayBuffer {
  if (answer instanceof ArrayBuffer) return answer
  if (ArrayBuffer.isView(answer)) {
    const view = new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength)
    return view.slice().buffer
  }
  if (Array.isArray(answer) && answer.every((value) => Number.isInteger(value) && value >= 0 && value <= 255)) {
    return Uint8Array.from(answer as number[]).buffer
  }
  throw new Error('IPC 字节响应形态不受支持')
}
