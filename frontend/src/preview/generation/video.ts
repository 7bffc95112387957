import { isApiError } from '../../api/errors'
import { reportError } from '../../telemetry/reporter'
import { createCanvas, context2d, encodeCanvas } from './encode'
import { ExpectedPreviewFailure, type EncodedAsset } from './types'

export const VIDEO_PREVIEW_MAX_BYTES = 2_147_483_648
export const VIDEO_WAIT_MS = 30_000
export const SHORTEST_VIDEO_S = 0.4
export const DARK_FRAME_LUMA = 12
const EDGE_S = 0.02

export const POSTER = { width: 640, height: 360, samples: 8 }
export const SPRITE = { frameWidth: 160, frameHeight: 90, samples: 10 }
export const CLIP = { maxWidth: 480, maxHeight: 270, maxSeconds: 6, frameRate: 15, bitrate: 300_000, keyFrameIntervalS: 2 }

export interface VideoAssets {
  poster: EncodedAsset | null
  sprite: (EncodedAsset & { columns: number; rows: number; timesMs: number[] }) | null
  clip: (EncodedAsset & { durationMs: number }) | null
}

/** Resolves on `event`, fails on the element's error or after the wait. */
export function waitForMediaEvent(video: HTMLVideoElement, event: string, ms = VIDEO_WAIT_MS): Promise<void> {
  return new Promise((resolve, reject) => {
    const done = () => {
      clearTimeout(timer)
      video.removeEventListener(event, onEvent)
      video.removeEventListener('error', onError)
    }
    const onEvent = () => {
      done()
      resolve()
    }
    const onError = () => {
      done()
      reject(new Error(`${event} 失败`))
    }
    const timer = setTimeout(() => {
      done()
      reject(new Error(`等待 ${event} 超时`))
    }, ms)
    video.addEventListener(event, onEvent)
    video.addEventListener('error', onError)
  })
}

/**
 * Resolves once the element knows its picture size, or when the wait is over: under load WebKitGTK
 * can report a video's metadata, even its first frame, before the size, which a later `resize`
 * event brings. A file without a picture keeps 0 x 0 for the whole wait. The element's error fails it.
 */
export function waitForPictureSize(video: HTMLVideoElement, ms = VIDEO_WAIT_MS): Promise<void> {
  const known = () => video.videoWidth > 0 && video.videoHeight > 0
  if (known()) return Promise.resolve()
  return new Promise((resolve, reject) => {
    const done = () => {
      clearTimeout(timer)
      video.removeEventListener('resize', onResize)
      video.removeEventListener('error', onError)
    }
    const onResize = () => {
      if (!known()) return
      done()
      resolve()
    }
    const onError = () => {
      done()
      reject(new Error('resize 失败'))
    }
    const timer = setTimeout(() => {
      done()
      resolve()
    }, ms)
    video.addEventListener('resize', onResize)
    video.addEventListener('error', onError)
  })
}

/** A muted element reading the video by seeking, with a finite duration and, when it has a picture, its size. */
export async function openPreviewVideo(url: string): Promise<HTMLVideoElement> {
  const video = document.createElement('video')
  video.muted = true
  video.playsInline = true
  video.preload = 'metadata'
  video.crossOrigin = 'anonymous'
  const metadata = waitForMediaEvent(video, 'loadedmetadata')
  video.src = url
  try {
    await metadata
    if (!Number.isFinite(video.duration)) {
      // Some containers tell the duration only once the end has been seen.
      const changed = waitForMediaEvent(video, 'durationchange')
      video.currentTime = Number.MAX_SAFE_INTEGER
      await changed
      if (!Number.isFinite(video.duration)) throw new Error('视频时长不可用')
    }
    await waitForPictureSize(video)
    return video
  } catch (error) {
    releaseVideo(video)
    throw error
  }
}

export function releaseVideo(video: HTMLVideoElement): void {
  video.removeAttribute('src')
  video.load()
}

export async function seekVideo(video: HTMLVideoElement, time: number): Promise<void> {
  const target = Math.max(EDGE_S, Math.min(time, video.duration - EDGE_S))
  if (Math.abs(video.currentTime - target) <= EDGE_S && video.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA) return
  const seeked = waitForMediaEvent(video, 'seeked')
  video.currentTime = target
  await seeked
}

/** Times (s) of `wanted` evenly spread frames of a video lasting `duration` s. */
export function sampleTimes(wanted: number, duration: number): number[] {
  if (!(duration > SHORTEST_VIDEO_S)) return []
  const count = Math.min(wanted, Math.max(2, Math.floor(2 * duration)))
  const times: number[] = []
  for (let i = 0; i < count; i++) {
    times.push(Math.max(EDGE_S, Math.min((duration * (i + 0.5)) / count, duration - EDGE_S)))
  }
  return times
}

/** Mean luma and the entropy (bits) of the 16-bin luma histogram of RGBA pixels. */
export function lumaStats(rgba: Uint8ClampedArray): { meanLuma: number; entropy: number } {
  const bins = new Array<number>(16).fill(0)
  let sum = 0
  const pixels = rgba.length / 4
  for (let i = 0; i < rgba.length; i += 4) {
    const luma = (299 * rgba[i]! + 587 * rgba[i + 1]! + 114 * rgba[i + 2]!) / 1000
    sum += luma
    bins[Math.min(15, Math.floor(luma / 16))]! += 1
  }
  let entropy = 0
  for (const count of bins) {
    if (count === 0) continue
    const p = count / pixels
    entropy -= p * Math.log2(p)
  }
  return { meanLuma: pixels ? sum / pixels : 0, entropy }
}

const measureCanvas = () => createCanvas(48, 27)

function measureFrame(video: HTMLVideoElement, canvas: HTMLCanvasElement) {
  const context = context2d(canvas)
  context.drawImage(video, 0, 0, canvas.width, canvas.height)
  return lumaStats(context.getImageData(0, 0, canvas.width, canvas.height).data)
}

/** Draws the current frame so that it covers the box (overflow cropped, centred). */
export function drawCover(context: CanvasRenderingContext2D, video: HTMLVideoElement, x: number, y: number, width: number, height: number) {
  const scale = Math.max(width / video.videoWidth, height / video.videoHeight)
  const drawnWidth = video.videoWidth * scale
  const drawnHeight = video.videoHeight * scale
  context.save()
  context.beginPath()
  context.rect(x, y, width, height)
  context.clip()
  context.drawImage(video, x + (width - drawnWidth) / 2, y + (height - drawnHeight) / 2, drawnWidth, drawnHeight)
  context.restore()
}

/** Poster size: 640 x 360 for landscape and square videos, 360 high for portrait ones. */
export function posterSize(width: number, height: number): { width: number; height: number } {
  if (width >= height) return { width: POSTER.width, height: POSTER.height }
  return { width: Math.max(1, Math.round((POSTER.height * width) / height)), height: POSTER.height }
}

/** Clip size: within 480 x 270, never enlarged, even sides. */
export function clipSize(width: number, height: number): { width: number; height: number } {
  const k = Math.min(CLIP.maxWidth / width, CLIP.maxHeight / height, 1)
  const even = (side: number) => Math.max(2, Math.round((side * k) / 2) * 2)
  return { width: even(width), height: even(height) }
}

/** The middle of the video, at most 6 s long, as whole frames at 15 per second. */
export function clipWindow(duration: number): { start: number; length: number; frames: number } {
  const length = Math.min(duration, CLIP.maxSeconds)
  return { start: Math.max(0, (duration - length) / 2), length, frames: Math.max(1, Math.round(length * CLIP.frameRate)) }
}

async function makePoster(video: HTMLVideoElement): Promise<EncodedAsset | null> {
  const canvas = measureCanvas()
  let best: { time: number; entropy: number } | null = null
  for (const time of sampleTimes(POSTER.samples, video.duration)) {
    await seekVideo(video, time)
    const { meanLuma, entropy } = measureFrame(video, canvas)
    if (meanLuma < DARK_FRAME_LUMA) continue
    if (!best || entropy > best.entropy) best = { time, entropy }
  }
  if (!best) return null
  await seekVideo(video, best.time)
  const size = posterSize(video.videoWidth, video.videoHeight)
  const poster = createCanvas(size.width, size.height)
  drawCover(context2d(poster), video, 0, 0, size.width, size.height)
  return encodeCanvas(poster)
}

async function makeSprite(video: HTMLVideoElement): Promise<VideoAssets['sprite']> {
  const times = sampleTimes(SPRITE.samples, video.duration)
  if (times.length === 0) return null
  const { frameWidth, frameHeight } = SPRITE
  const strip = createCanvas(frameWidth * times.length, frameHeight)
  const context = context2d(strip)
  const measure = measureCanvas()
  const kept: number[] = []
  for (const time of times) {
    await seekVideo(video, time)
    if (measureFrame(video, measure).meanLuma < DARK_FRAME_LUMA) continue
    drawCover(context, video, kept.length * frameWidth, 0, frameWidth, frameHeight)
    kept.push(time)
  }
  if (kept.length === 0) return null
  let out = strip
  if (kept.length < times.length) {
    out = createCanvas(frameWidth * kept.length, frameHeight)
    context2d(out).drawImage(strip, 0, 0)
  }
  const encoded = await encodeCanvas(out)
  return { ...encoded, columns: kept.length, rows: 1, timesMs: kept.map((t) => Math.round(t * 1000)) }
}

/** Whether the webview has a video encoder at all (WebCodecs). */
export function hasVideoEncoder(): boolean {
  return typeof (globalThis as { VideoEncoder?: unknown }).VideoEncoder === 'function'
}

/**
 * Only called with a video that has loaded: WebKitGTK 2.50 brings its web process down when the
 * encoder is probed before its media framework has been started by a media element.
 */
async function makeClip(video: HTMLVideoElement): Promise<VideoAssets['clip']> {
  const duration = video.duration
  if (!hasVideoEncoder() || !(duration > SHORTEST_VIDEO_S)) return null
  const size = clipSize(video.videoWidth, video.videoHeight)
  const { BufferTarget, CanvasSource, Mp4OutputFormat, Output, canEncodeVideo } = await import('mediabunny')
  let supported = false
  try {
    supported = await canEncodeVideo('avc', { width: size.width, height: size.height, bitrate: CLIP.bitrate })
  } catch {
    supported = false
  }
  if (!supported) return null

  const { start, length, frames } = clipWindow(duration)
  const canvas = createCanvas(size.width, size.height)
  const context = context2d(canvas)
  const target = new BufferTarget()
  const output = new Output({ format: new Mp4OutputFormat({ fastStart: 'in-memory' }), target })
  const source = new CanvasSource(canvas, { codec: 'avc', bitrate: CLIP.bitrate, keyFrameInterval: CLIP.keyFrameIntervalS })
  output.addVideoTrack(source, { frameRate: CLIP.frameRate })
  try {
    await output.start()
    const step = 1 / CLIP.frameRate
    for (let frame = 0; frame < frames; frame++) {
      await seekVideo(video, start + frame * step)
      drawCover(context, video, 0, 0, size.width, size.height)
      await source.add(frame * step, step)
    }
    await output.finalize()
  } catch (error) {
    await output.cancel().catch(() => undefined)
    throw error
  }
  if (!target.buffer) throw new Error('MP4 输出为空')
  return {
    blob: new Blob([target.buffer], { type: 'video/mp4' }),
    contentType: 'video/mp4',
    width: size.width,
    height: size.height,
    durationMs: Math.round(length * 1000),
  }
}

/** Who the error reports of a video name (its account's user id). */
export type VideoReportContext = { userId?: string | null }

async function attempt<T>(make: () => Promise<T | null>, reported: VideoReportContext): Promise<T | null> {
  try {
    return await make()
  } catch (error) {
    if (!(error instanceof ExpectedPreviewFailure) && !isApiError(error)) reportError(error, { source: 'preview:video', ...reported })
    return null
  }
}

/**
 * Poster, sprite and clip of the video at `url`, each left out when it cannot be made. A video that
 * does not open, or has no positive duration or no picture, cannot be previewed
 * (`ExpectedPreviewFailure`).
 */
export async function makeVideoAssets(url: string, reported: VideoReportContext = {}): Promise<VideoAssets> {
  let video: HTMLVideoElement
  try {
    video = await openPreviewVideo(url)
  } catch (error) {
    if (error instanceof ExpectedPreviewFailure) throw error
    throw new ExpectedPreviewFailure(`视频无法解码：${error instanceof Error ? error.message : String(error)}`)
  }
  try {
    if (!(video.duration > 0) || !video.videoWidth || !video.videoHeight) throw new ExpectedPreviewFailure('视频没有画面')
    const poster = await attempt(() => makePoster(video), reported)
    const sprite = await attempt(() => makeSprite(video), reported)
    const clip = await attempt(() => makeClip(video), reported)
    return { poster, sprite, clip }
  } finally {
    releaseVideo(video)
  }
}
