// The preview record stored on a file's node: what generation writes, and what viewers, tiles
// and lists read back (each asset then carries a read `url`).

export interface PreviewAsset {
  key?: string
  url?: string
  width: number
  height: number
}

export interface PreviewClip extends PreviewAsset {
  durationMs: number
}

export interface PreviewSprite extends PreviewAsset {
  columns: number
  rows: number
  timesMs: number[]
}

export type PreviewStatus = 'ready' | 'partial' | 'none'

export interface PreviewRecord {
  v: 1
  status: PreviewStatus
  list?: PreviewAsset
  preview?: PreviewAsset
  video?: {
    poster?: PreviewAsset
    clip?: PreviewClip
    sprite?: PreviewSprite
  }
}

export const FAILED_PREVIEW: PreviewRecord = { v: 1, status: 'none' }

const isObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === 'object' && !Array.isArray(value)
const positive = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value > 0

/** The record of a node, when it has the shape generation writes. */
export function previewRecordOf(preview: unknown): PreviewRecord | null {
  if (!isObject(preview) || preview.v !== 1) return null
  if (preview.status !== 'ready' && preview.status !== 'partial' && preview.status !== 'none') return null
  return preview as unknown as PreviewRecord
}

/** A record that shows something; a failed regeneration must not replace it. */
export function hasUsablePreview(preview: unknown): boolean {
  const record = previewRecordOf(preview)
  return record !== null && record.status !== 'none'
}

function assetWithUrl(value: unknown): PreviewAsset | null {
  if (!isObject(value) || typeof value.url !== 'string' || value.url === '') return null
  return value as unknown as PreviewAsset
}

/**
 * The assets of a node's record that carry a read address, as the service answers them. Every
 * reader (tiles, list thumbnails, the hover preview and the video player) goes through this.
 */
export function previewAssetsOf(preview: unknown) {
  const record = isObject(preview) ? preview : {}
  const video = isObject(record.video) ? record.video : {}
  return {
    list: assetWithUrl(record.list),
    picture: assetWithUrl(record.preview),
    poster: assetWithUrl(video.poster),
    clip: assetWithUrl(video.clip) as PreviewClip | null,
    sprite: assetWithUrl(video.sprite) as PreviewSprite | null,
  }
}

export function videoPosterOf(preview: unknown): PreviewAsset | null {
  return previewAssetsOf(preview).poster
}

/** The sprite when it can drive scrubbing: address, frame times, columns and rows. */
export function videoSpriteOf(preview: unknown): PreviewSprite | null {
  const sprite = previewAssetsOf(preview).sprite
  if (!sprite || !Array.isArray(sprite.timesMs) || sprite.timesMs.length === 0) return null
  if (!positive(sprite.columns) || !positive(sprite.rows)) return null
  return sprite
}

/** The video's intrinsic size as the record tells it: the clip's, else the poster's. */
export function videoSizeOf(preview: unknown): { width: number; height: number } | null {
  const video = isObject(preview) && isObject(preview.video) ? preview.video : {}
  for (const asset of [video.clip, video.poster]) {
    if (isObject(asset) && positive(asset.width) && positive(asset.height)) return { width: asset.width, height: asset.height }
  }
  return null
}
