import { formatBytes } from '../i18n'
import type { DownloadEntry } from './downloads'

// What the transfer panel writes about each upload and download, and how it moves in and out.

type Translate = (key: string, params?: Record<string, unknown>) => string

/** What the panel reads of one upload task. */
export interface UploadRowState {
  phase: string
  percent: number
  retryAttempt: number
  retryDelayMs: number
}

/** The phase as words; the percent while bytes move; the attempt and wait while retrying. */
export function uploadStatusText(task: UploadRowState, t: Translate): string {
  return task.phase === 'uploading' ? `${task.percent}%` : uploadPhaseText(task, t)
}

/** The phase in words (also what screen readers are told). */
export function uploadPhaseText(task: UploadRowState, t: Translate): string {
  if (task.phase === 'retrying') {
    return t('upload.phase.retrying', { attempt: task.retryAttempt, delay: Math.max(1, Math.ceil(task.retryDelayMs / 1000)) })
  }
  return t(`upload.phase.${task.phase}`)
}

type DownloadRowState = Pick<DownloadEntry, 'status' | 'downloaded' | 'size' | 'speed' | 'eta' | 'error'>

/** 100 once done; else the floor of the share of a known, non-zero size, capped at 100; else 0. */
export function downloadPercent(entry: Pick<DownloadEntry, 'status' | 'downloaded' | 'size'>): number {
  if (entry.status === 'done') return 100
  if (entry.size === null || entry.size === 0) return 0
  return Math.min(100, Math.floor((entry.downloaded / entry.size) * 100))
}

/** "12 秒" below a minute (at least 1), else whole minutes rounded up. */
export function etaText(eta: number, t: Translate): string {
  const remaining = eta < 60 ? t('download.etaSeconds', { n: Math.max(1, Math.ceil(eta)) }) : t('download.etaMinutes', { n: Math.ceil(eta / 60) })
  return t('download.etaLeft', { eta: remaining })
}

export function downloadStatusText(entry: DownloadRowState, t: Translate): string {
  if (entry.status === 'done') return t('download.done')
  if (entry.status === 'failed') return entry.error ? `${t('download.failed')}：${entry.error}` : t('download.failed')
  const parts: string[] = []
  if (entry.speed > 0) parts.push(`${formatBytes(entry.speed)}/s`)
  if (entry.eta !== null) parts.push(etaText(entry.eta, t))
  parts.push(`${downloadPercent(entry)}%`)
  return parts.join(' · ')
}

export interface Spring {
  stiffness: number
  damping: number
  mass?: number
}

/** The panel's entrance and exit. */
export const PANEL_SPRING: Spring = { stiffness: 260, damping: 26 }

/**
 * A damped spring released from 0 towards 1, sampled every `stepMs` until it stays within
 * `rest` of 1: the progress values and the time they take.
 */
export function springCurve(spring: Spring, stepMs = 16, rest = 0.001): { values: number[]; durationMs: number } {
  const mass = spring.mass ?? 1
  const omega = Math.sqrt(spring.stiffness / mass)
  const zeta = spring.damping / (2 * Math.sqrt(spring.stiffness * mass))
  const at = (s: number): number => {
    if (zeta < 1) {
      const omegaD = omega * Math.sqrt(1 - zeta * zeta)
      return 1 - Math.exp(-zeta * omega * s) * (Math.cos(omegaD * s) + ((zeta * omega) / omegaD) * Math.sin(omegaD * s))
    }
    // Critically or over-damped: the critical solution is close enough for an entrance.
    return 1 - Math.exp(-omega * s) * (1 + omega * s)
  }
  const values = [0]
  let settledSince = -1
  for (let step = 1; step < 1000; step += 1) {
    const value = at((step * stepMs) / 1000)
    values.push(value)
    if (Math.abs(1 - value) < rest) {
      if (settledSince < 0) settledSince = step
      if (step - settledSince >= 3) break
    } else {
      settledSince = -1
    }
  }
  values[values.length - 1] = 1
  return { values, durationMs: (values.length - 1) * stepMs }
}

/** Keyframes from 16px lower at 97 % scale and transparent, to in place, following the spring. */
export function panelKeyframes(spring: Spring = PANEL_SPRING): { keyframes: Keyframe[]; durationMs: number } {
  const { values, durationMs } = springCurve(spring)
  const keyframes = values.map((x) => ({
    transform: `translateY(${(16 * (1 - x)).toFixed(3)}px) scale(${(0.97 + 0.03 * x).toFixed(5)})`,
    opacity: Math.min(1, Math.max(0, x)),
  }))
  return { keyframes, durationMs }
}
