import type { PreviewSprite } from '../record'

export interface SpriteFrame {
  /** Background offset of the frame inside the sprite picture, in px (both ≤ 0). */
  x: number
  y: number
  width: number
  height: number
  /** The time under the pointer, in s. */
  time: number
}

/** The sprite frame for a pointer at `fraction` (0..1) of the time range of a video lasting `duration` s. */
export function spriteFrameAt(sprite: PreviewSprite, fraction: number, duration: number): SpriteFrame {
  const clamped = Math.min(1, Math.max(0, fraction))
  const time = clamped * duration
  let index = 0
  for (let i = 0; i < sprite.timesMs.length; i++) if (sprite.timesMs[i]! <= time * 1000) index = i
  const width = sprite.width / sprite.columns
  const height = sprite.height / sprite.rows
  const column = index % sprite.columns
  const row = Math.floor(index / sprite.columns)
  return { x: 0 - Math.round(column * width), y: 0 - Math.round(row * height), width, height, time }
}

/** m:ss */
export function formatClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds))
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`
}

/** Shown size of a video of the given aspect inside a box: as wide as fits, whole pixels. */
export function fitVideo(boxWidth: number, boxHeight: number, aspect: number): { width: number; height: number } {
  const width = Math.min(boxWidth, boxHeight * aspect)
  return { width: Math.round(width), height: Math.round(width / aspect) }
}
