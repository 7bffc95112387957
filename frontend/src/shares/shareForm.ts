import type { CreateShareBody } from '../api'
import { codeForMode, isAccessCodeValid, type AccessCodeMode, type RandomBytes } from './accessCode'

export type StartsMode = 'now' | 'scheduled'
export type ExpiresMode = 'never' | 'scheduled'

/** The share dialog's form; the times are local date-time input values ("2026-12-16T09:30"). */
export interface ShareForm {
  passwordMode: AccessCodeMode
  password: string
  passwordChanged: boolean
  startsMode: StartsMode
  startsAt: string
  expiresMode: ExpiresMode
  expiresAt: string
  allowDownload: boolean
}

/** A fresh form: a random code, starting now, never expiring, downloads allowed. */
export function freshShareForm(random?: RandomBytes): ShareForm {
  return {
    passwordMode: 'random',
    password: codeForMode('random', '', random),
    passwordChanged: false,
    startsMode: 'now',
    startsAt: '',
    expiresMode: 'never',
    expiresAt: '',
    allowDownload: true,
  }
}

const LOCAL_INPUT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/

/**
 * A local date-time input value as ISO 8601 UTC text; null when it is empty or no real time
 * (a day that does not exist in the month, say).
 */
export function localInputToIso(value: string): string | null {
  const match = LOCAL_INPUT.exec(value.trim())
  if (!match) return null
  const [year, month, day, hour, minute, second = '0', milli = '0'] = match.slice(1)
  const date = new Date(Number(year), Number(month) - 1, Number(day), Number(hour), Number(minute), Number(second), Number(milli.padEnd(3, '0')))
  // The Date constructor rolls "02-30" over into March: such a value is no time.
  if (Number.isNaN(date.getTime()) || date.getFullYear() !== Number(year) || date.getMonth() !== Number(month) - 1 || date.getDate() !== Number(day)) {
    return null
  }
  return date.toISOString()
}

const scheduledMissing = (form: ShareForm) =>
  (form.startsMode === 'scheduled' && localInputToIso(form.startsAt) === null) || (form.expiresMode === 'scheduled' && localInputToIso(form.expiresAt) === null)

/** The confirm button is enabled only when the code is valid and every scheduled time has a value. */
export function shareFormReady(form: ShareForm): boolean {
  return isAccessCodeValid(form.passwordMode, form.password) && !scheduledMissing(form)
}

export type ShareFormProblem = 'passwordInvalid' | 'invalid' | 'timeOrder'

/**
 * The creation request of the form, or the problem that stops it (a key under
 * "shares.validation"): a valid code with a scheduled time missing is "invalid", a bad code
 * "passwordInvalid", an expiry not later than the start "timeOrder".
 */
export function shareRequest(nodeId: string, form: ShareForm): { body: CreateShareBody } | { problem: ShareFormProblem } {
  const codeValid = isAccessCodeValid(form.passwordMode, form.password)
  if (!codeValid) return { problem: 'passwordInvalid' }
  if (scheduledMissing(form)) return { problem: 'invalid' }
  const startsAt = form.startsMode === 'scheduled' ? localInputToIso(form.startsAt) : null
  const expiresAt = form.expiresMode === 'scheduled' ? localInputToIso(form.expiresAt) : null
  if (startsAt && expiresAt && Date.parse(expiresAt) <= Date.parse(startsAt)) return { problem: 'timeOrder' }
  const body: CreateShareBody = {
    nodeId,
    password: form.passwordMode === 'none' ? null : form.password,
    ...(startsAt ? { startsAt } : {}),
    expiresAt,
    allowDownload: form.allowDownload,
  }
  return { body }
}
