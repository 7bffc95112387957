import type { EncodedAsset } from './types'

export const WEBP_QUALITY = 0.75
export const JPEG_QUALITY = 0.85

export function createCanvas(width: number, height: number): HTMLCanvasElement {
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  return canvas
}

export function context2d(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  const context = canvas.getContext('2d', { willReadFrequently: true })
  if (!context) throw new Error('canvas 不可用')
  return context
}

function toBlob(canvas: HTMLCanvasElement, type: string, quality: number): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality))
}

/** WebP, or JPEG where the webview cannot encode WebP (it then answers another type). */
export async function encodeCanvas(canvas: HTMLCanvasElement): Promise<EncodedAsset> {
  for (const [type, quality] of [
    ['image/webp', WEBP_QUALITY],
    ['image/jpeg', JPEG_QUALITY],
  ] as const) {
    const blob = await toBlob(canvas, type, quality)
    if (blob && blob.type === type && blob.size > 0) return { blob, contentType: type, width: canvas.width, height: canvas.height }
  }
  throw new Error('canvas 编码失败')
}
