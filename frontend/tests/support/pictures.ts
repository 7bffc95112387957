import { vi } from 'vitest'

// Pictures for preview generation tests: PNG headers of any size, and a stand-in for the webview's
// picture decoder and canvas (the test machine has none) that records what it was asked to decode.

/** A PNG of `length` bytes whose header states width x height. */
export function png(width: number, height: number, length = 64): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(Math.max(length, 24))
  bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52])
  const view = new DataView(bytes.buffer)
  view.setUint32(16, width)
  view.setUint32(20, height)
  return bytes
}

/** The decoder's stand-in: records the size of every blob it is asked to decode and the bitmap size asked for. */
export function decoder() {
  const decodes: Array<{ bytes: number; width: number; height: number }> = []
  vi.stubGlobal(
    'createImageBitmap',
    vi.fn(async (blob: Blob, options: ImageBitmapOptions) => {
      decodes.push({ bytes: blob.size, width: options.resizeWidth!, height: options.resizeHeight! })
      return { width: options.resizeWidth, height: options.resizeHeight, close: () => {} }
    }),
  )
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue({ drawImage: () => {} } as unknown as CanvasRenderingContext2D)
  vi.spyOn(HTMLCanvasElement.prototype, 'toBlob').mockImplementation((callback, type) => callback(new Blob([new Uint8Array(5)], { type: type ?? 'image/png' })))
  return decodes
}
