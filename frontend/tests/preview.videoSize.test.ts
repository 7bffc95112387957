import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { VIDEO_WAIT_MS, waitForPictureSize } from '../src/preview/generation/video'

/** A video element as far as the wait sees it: its events and its picture size. */
function element(width = 0, height = 0) {
  const video = Object.assign(new EventTarget(), { videoWidth: width, videoHeight: height })
  const removed = vi.spyOn(video, 'removeEventListener')
  const resize = (w: number, h: number) => {
    video.videoWidth = w
    video.videoHeight = h
    video.dispatchEvent(new Event('resize'))
  }
  return { video, resize, removed, asVideo: video as unknown as HTMLVideoElement }
}

/** Whether the promise has settled, and how. */
function track(promise: Promise<void>) {
  const state: { settled: 'no' | 'resolved' | 'rejected'; error?: unknown } = { settled: 'no' }
  promise.then(
    () => (state.settled = 'resolved'),
    (error) => Object.assign(state, { settled: 'rejected', error }),
  )
  return state
}

describe('waiting for a video picture size', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('answers at once when the element already knows its size', async () => {
    const { asVideo } = element(640, 360)
    const state = track(waitForPictureSize(asVideo))
    await vi.advanceTimersByTimeAsync(0)
    expect(state.settled).toBe('resolved')
  })

  it('waits past a resize that still says 0 x 0 for the one that brings the size', async () => {
    const { asVideo, resize, removed } = element()
    const state = track(waitForPictureSize(asVideo))
    resize(0, 0)
    await vi.advanceTimersByTimeAsync(1000)
    expect(state.settled).toBe('no')
    resize(640, 360)
    await vi.advanceTimersByTimeAsync(0)
    expect(state.settled).toBe('resolved')
    expect(removed.mock.calls.map(([event]) => event).sort()).toEqual(['error', 'resize'])
  })

  it('ends without a size when the file has no picture, after the whole wait', async () => {
    const { asVideo, video, removed } = element()
    const state = track(waitForPictureSize(asVideo))
    await vi.advanceTimersByTimeAsync(VIDEO_WAIT_MS - 1)
    expect(state.settled).toBe('no')
    await vi.advanceTimersByTimeAsync(1)
    expect(state.settled).toBe('resolved')
    expect([video.videoWidth, video.videoHeight]).toEqual([0, 0])
    expect(removed).toHaveBeenCalledTimes(2)
  })

  it('fails on the element’s error', async () => {
    const { asVideo, video } = element()
    const state = track(waitForPictureSize(asVideo))
    video.dispatchEvent(new Event('error'))
    await vi.advanceTimersByTimeAsync(0)
    expect(state).toMatchObject({ settled: 'rejected', error: new Error('resize 失败') })
    await vi.advanceTimersByTimeAsync(VIDEO_WAIT_MS)
    expect(state.settled).toBe('rejected')
  })
})
