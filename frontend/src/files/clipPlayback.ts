// One preview clip plays at a time across the page: a tile's video that starts takes over from
// whichever one played before.

let playing: HTMLVideoElement | null = null

/** Makes `video` the playing clip: the previous one pauses, this one starts (a refused autoplay is ignored). */
export function startClip(video: HTMLVideoElement): void {
  if (playing && playing !== video) playing.pause()
  playing = video
  try {
    const started = video.play()
    if (started && typeof started.catch === 'function') started.catch(() => undefined)
  } catch {
    // Autoplay refused: the poster stays.
  }
}

/** Pauses `video`; when it was the playing clip, nothing plays any more. */
export function stopClip(video: HTMLVideoElement): void {
  video.pause()
  if (playing === video) playing = null
}

/** The clip playing now (for tests and the drag that stops it). */
export function playingClip(): HTMLVideoElement | null {
  return playing
}
