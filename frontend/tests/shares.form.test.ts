import { describe, expect, it } from 'vitest'
import { freshShareForm, localInputToIso, shareFormReady, shareRequest, type ShareForm } from '../src/shares/shareForm'

const form = (changes: Partial<ShareForm> = {}): ShareForm => ({ ...freshShareForm(), password: '123456', ...changes })
const local = (...parts: [number, number, number, number, number]) => new Date(parts[0], parts[1] - 1, parts[2], parts[3], parts[4]).toISOString()

describe('share form', () => {
  it('starts with a random code, now, never, downloads allowed', () => {
    const fresh = freshShareForm()
    expect(fresh.password).toMatch(/^[0-9]{6}$/)
    expect(fresh).toMatchObject({ passwordMode: 'random', passwordChanged: false, startsMode: 'now', startsAt: '', expiresMode: 'never', expiresAt: '', allowDownload: true })
  })

  it.each([
    ['2026-12-16T09:30', local(2026, 12, 16, 9, 30)],
    ['2027-02-28T23:59', local(2027, 2, 28, 23, 59)],
    ['', null],
    ['2027-02-30T10:00', null],
    ['2027-13-01T10:00', null],
    ['tomorrow', null],
  ])('reads the local input %j as %j', (value, iso) => {
    expect(localInputToIso(value)).toBe(iso)
  })

  it.each<[string, Partial<ShareForm>, unknown]>([
    ['no code: password null, no start, no expiry', { passwordMode: 'none', password: '' }, { nodeId: 'n1', password: null, expiresAt: null, allowDownload: true }],
    [
      'a scheduled expiry with start now is sent without startsAt',
      { expiresMode: 'scheduled', expiresAt: '2030-01-02T03:04', allowDownload: false },
      { nodeId: 'n1', password: '123456', expiresAt: local(2030, 1, 2, 3, 4), allowDownload: false },
    ],
    [
      'both times scheduled',
      { startsMode: 'scheduled', startsAt: '2030-01-01T08:00', expiresMode: 'scheduled', expiresAt: '2030-01-02T08:00' },
      { nodeId: 'n1', password: '123456', startsAt: local(2030, 1, 1, 8, 0), expiresAt: local(2030, 1, 2, 8, 0), allowDownload: true },
    ],
    ['a scheduled start whose field was emptied again is refused', { startsMode: 'scheduled', startsAt: '' }, 'invalid'],
    ['a bad code with a missing time', { password: '12', expiresMode: 'scheduled' }, 'passwordInvalid'],
    ['a five-digit code', { password: '12345' }, 'passwordInvalid'],
    ['expiry before start', { startsMode: 'scheduled', startsAt: '2030-01-02T08:00', expiresMode: 'scheduled', expiresAt: '2030-01-01T08:00' }, 'timeOrder'],
    ['expiry equal to start', { startsMode: 'scheduled', startsAt: '2030-01-02T08:00', expiresMode: 'scheduled', expiresAt: '2030-01-02T08:00' }, 'timeOrder'],
  ])('%s', (_name, changes, expected) => {
    const request = shareRequest('n1', form(changes))
    if (typeof expected === 'string') expect(request).toEqual({ problem: expected })
    else {
      expect(request).toEqual({ body: expected })
      // The body's keys in the order the service documents them.
      expect(Object.keys((request as { body: object }).body)).toEqual(Object.keys(expected as object))
    }
  })

  it('keeps the confirm button disabled while the code is bad or a scheduled time has no value', () => {
    expect(shareFormReady(form())).toBe(true)
    expect(shareFormReady(form({ password: '1234' }))).toBe(false)
    expect(shareFormReady(form({ expiresMode: 'scheduled' }))).toBe(false)
    expect(shareFormReady(form({ expiresMode: 'scheduled', expiresAt: '2030-01-01T00:00' }))).toBe(true)
    // Checked at creation, not here.
    expect(shareFormReady(form({ startsMode: 'scheduled', startsAt: '2030-01-02T00:00', expiresMode: 'scheduled', expiresAt: '2030-01-01T00:00' }))).toBe(true)
  })
})
