import heroVideo from '../assets/hero.mp4'
import heroPoster from '../assets/hero-poster.jpg'

export interface BackgroundVideo {
  /** The embedded video's asset address (H.264 MP4, muted loop). */
  src: string
  /** A still of the video (JPEG), shown before and instead of it. */
  poster: string
}

/** The background videos of full-window screens, by name. */
export const BACKGROUND_VIDEOS = {
  hero: { src: heroVideo, poster: heroPoster },
} as const satisfies Record<string, BackgroundVideo>

export type BackgroundVideoKey = keyof typeof BACKGROUND_VIDEOS
