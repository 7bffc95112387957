// What tiles, list thumbnails and the hover preview show of a file, read from its preview record.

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

const isObject = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === 'object' && !Array.isArray(value)
const size = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0)

/** An entry of the record that carries a read address; none otherwise. */
function asset(value: unknown): MediaAsset | null {
  if (!isObject(value) || typeof value.url !== 'string' || value.url === '') return null
  return { url: value.url, width: size(value.width), height: size(value.height) }
}

function entries(preview: unknown) {
  const record = isObject(preview) ? preview : {}
  const video = isObject(record.video) ? record.video : {}
  return { list: asset(record.list), picture: asset(record.preview), poster: asset(video.poster), clip: asset(video.clip) }
}

/** Tiles prefer the 400 px picture; a video shows its poster and plays its clip. */
export function tileMediaOf(preview: unknown): TileMedia | null {
  const { list, picture, poster, clip } = entries(preview)
  const clipUrl = clip?.url ?? null
  if (poster) return { src: poster.url, width: poster.width, height: poster.height, video: true, clip: clipUrl }
  const image = picture ?? list
  if (image) return { src: image.url, width: image.width, height: image.height, video: false, clip: clipUrl }
  return null
}

/** List rows prefer the 96 px thumbnail, then a video's poster, then the larger picture. */
export function listThumbnailOf(preview: unknown): MediaAsset | null {
  const { list, picture, poster } = entries(preview)
  return list ?? poster ?? picture
}

/** A file has a thumbnail when its record gives a list picture or a video poster with an address. */
export function hasThumbnail(preview: unknown): boolean {
  const { list, poster } = entries(preview)
  return list !== null || poster !== null
}
