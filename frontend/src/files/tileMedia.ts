// What tiles, list thumbnails and the hover preview show of a file, read from its preview record.
import { previewAssetsOf, type PreviewAsset } from '../preview/record'

/** One picture or clip of a preview record, as the service answers it (with a read address). */
export interface MediaAsset {
  url: string
  width: number
  height: number
}

/** The tile media of a node: its poster or picture, and the clip that plays over it. */
export interface TileMedia {
  src: string
  width: number
  height: number
  /** The picture is a video's poster. */
  video: boolean
  clip: string | null
}

const size = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0)
const media = (asset: PreviewAsset | null): MediaAsset | null => (asset ? { url: asset.url!, width: size(asset.width), height: size(asset.height) } : null)

/** Tiles prefer the 400 px picture; a video shows its poster and plays its clip. */
export function tileMediaOf(preview: unknown): TileMedia | null {
  const { list, picture, poster, clip } = previewAssetsOf(preview)
  const clipUrl = clip?.url ?? null
  if (poster) return { src: poster.url!, width: size(poster.width), height: size(poster.height), video: true, clip: clipUrl }
  const image = picture ?? list
  if (image) return { src: image.url!, width: size(image.width), height: size(image.height), video: false, clip: clipUrl }
  return null
}

/** List rows prefer the 96 px thumbnail, then a video's poster, then the larger picture. */
export function listThumbnailOf(preview: unknown): MediaAsset | null {
  const { list, picture, poster } = previewAssetsOf(preview)
  return media(list ?? poster ?? picture)
}

/** A file has a thumbnail when its record gives a list picture or a video poster with an address. */
export function hasThumbnail(preview: unknown): boolean {
  const { list, poster } = previewAssetsOf(preview)
  return list !== null || poster !== null
}
