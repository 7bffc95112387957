import { describe, expect, it, vi } from 'vitest'
import { createUploadControl, UploadCancelledError, type UploadPhase } from '../src/upload'

const SESSION = { sessionId: 's1', partSize: 4, totalParts: 2 }

function controlIn(phase: UploadPhase) {
  const control = createUploadControl()
  if (phase === 'failed' || phase === 'completed' || phase === 'cancelled') control.finish(phase)
  else if (phase !== 'queued') control.transition(phase)
  return control
}

describe('upload control', () => {
  it('names itself by the given task id, else by time and a page-wide counter', () => {
    vi.useFakeTimers({ now: 1_700_000_000_000 })
    try {
      const first = createUploadControl()
      const second = createUploadControl()
      const stamp = (1_700_000_000_000).toString(36)
      const [, n1] = /^upload-(?:[0-9a-z]+)-([0-9a-z]+)$/.exec(first.id)!
      expect(first.id).toBe(`upload-${stamp}-${n1}`)
      expect(second.id).toBe(`upload-${stamp}-${(parseInt(n1!, 36) + 1).toString(36)}`)
    } finally {
      vi.useRealTimers()
    }
    expect(createUploadControl({ taskId: 't-7', clientRequestId: 'c-7' })).toMatchObject({ id: 't-7', clientRequestId: 'c-7' })
    expect(createUploadControl().clientRequestId).toMatch(/^[0-9a-f-]{36}$/)
  })

  it('starts queued, not cancelled, without retry state or session', () => {
    expect(createUploadControl()).toMatchObject({
      phase: 'queued',
      canCancel: true,
      cancellationRequested: false,
      retryAttempt: 0,
      retryDelayMs: 0,
      resume: null,
    })
  })

  it.each<[UploadPhase, boolean]>([
    ['queued', true],
    ['hashing', true],
    ['uploading', true],
    ['retrying', true],
    ['waitingNetwork', true],
    ['committing', false],
    ['completed', false],
    ['failed', false],
    ['cancelled', false],
  ])('in %s, cancel is taken: %s', (phase, taken) => {
    const control = controlIn(phase)
    const listener = vi.fn()
    control.subscribe(listener)
    expect(control.canCancel).toBe(taken)
    expect(control.cancel()).toBe(taken)
    expect(control.signal.aborted).toBe(taken)
    expect(control.cancellationRequested).toBe(taken)
    expect(control.phase).toBe(taken ? 'cancelling' : phase)
    expect(listener).toHaveBeenCalledTimes(taken ? 1 : 0)
  })

  it('cancels once: a second cancel in "cancelling" is refused', () => {
    const control = createUploadControl()
    expect(control.cancel()).toBe(true)
    expect(control.cancel()).toBe(false)
    expect(control.signal.reason).toBeInstanceOf(UploadCancelledError)
  })

  it('makes no phase change after a cancel', () => {
    const control = controlIn('uploading')
    control.cancel()
    expect(() => control.transition('committing')).toThrow(UploadCancelledError)
    expect(() => control.retrying(2, 100)).toThrow(UploadCancelledError)
    expect(() => control.waitingForNetwork()).toThrow(UploadCancelledError)
    expect(() => control.throwIfCancelled()).toThrow(UploadCancelledError)
    control.recovered()
    expect(control.phase).toBe('cancelling')
    control.finish('cancelled')
    expect(control.phase).toBe('cancelled')
  })

  it('keeps "committing" through retries, network waits and recovery', () => {
    const control = controlIn('committing')
    control.retrying(2, 1500)
    expect(control).toMatchObject({ phase: 'committing', retryAttempt: 2, retryDelayMs: 1500 })
    control.waitingForNetwork()
    expect(control.phase).toBe('committing')
    control.recovered()
    expect(control).toMatchObject({ phase: 'committing', retryAttempt: 0, retryDelayMs: 0 })
  })

  it('moves through retrying, waiting and recovery outside committing', () => {
    const control = controlIn('uploading')
    const phases: UploadPhase[] = []
    control.subscribe(() => phases.push(control.phase))
    control.retrying(1, 700)
    control.waitingForNetwork()
    control.recovered()
    expect(phases).toEqual(['retrying', 'waitingNetwork', 'uploading'])
    expect(control).toMatchObject({ retryAttempt: 0, retryDelayMs: 0 })
  })

  it('restarts only from "failed" without a cancel; a new request id only without a session', () => {
    const fresh = controlIn('failed')
    const before = fresh.clientRequestId
    fresh.retrying(3, 10)
    fresh.finish('failed')
    expect(fresh.restart()).toBe(true)
    expect(fresh).toMatchObject({ phase: 'queued', retryAttempt: 0, retryDelayMs: 0 })
    expect(fresh.clientRequestId).not.toBe(before)

    const withSession = createUploadControl()
    withSession.attachSession({ uploads: { abort: vi.fn() } }, SESSION)
    withSession.finish('failed')
    const id = withSession.clientRequestId
    expect(withSession.restart()).toBe(true)
    expect(withSession.clientRequestId).toBe(id)

    expect(controlIn('uploading').restart()).toBe(false)
    expect(controlIn('completed').restart()).toBe(false)

    const cancelledThenFailed = createUploadControl()
    cancelledThenFailed.cancel()
    cancelledThenFailed.finish('failed')
    expect(cancelledThenFailed.restart()).toBe(false)
  })

  it('aborts the attached session at the service, and does nothing without one', async () => {
    const abort = vi.fn(() => Promise.resolve())
    const control = createUploadControl()
    await control.abortRemote()
    control.attachSession({ uploads: { abort } }, SESSION)
    expect(control.resume).toEqual(SESSION)
    await control.abortRemote()
    expect(abort).toHaveBeenCalledWith('s1')
  })

  it('stops notifying a listener after it unsubscribes', () => {
    const control = createUploadControl()
    const listener = vi.fn()
    const unsubscribe = control.subscribe(listener)
    control.transition('hashing')
    unsubscribe()
    control.transition('uploading')
    expect(listener).toHaveBeenCalledOnce()
  })
})
