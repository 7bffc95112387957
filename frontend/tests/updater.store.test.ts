import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeBridge } from '../e2e/fake-bridge.mjs'

const reported = vi.hoisted(() => [] as Array<{ error: unknown; source?: string }>)
vi.mock('../src/telemetry/reporter', () => ({
  reportError: (error: unknown, options: { source?: string } = {}) => reported.push({ error, source: options.source }),
  reportApiFailure: () => {},
}))

type Updater = typeof import('../src/updater')
type Fake = ReturnType<typeof installFakeBridge>

const API = 'https://localhost:47443/v1'
const FALLBACK = `${API}/app/download?edition=cn&platform=linux-x86_64`

/** A fresh store (module state is per page) with the fake bridge when `desktop`. */
async function freshUpdater(desktop: boolean, config: Parameters<typeof installFakeBridge>[1] = {}): Promise<{ updater: Updater; fake: Fake | null }> {
  vi.resetModules()
  const fake = desktop ? installFakeBridge(window, config) : null
  const updater = await import('../src/updater')
  return { updater, fake }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

beforeEach(() => {
  reported.length = 0
})

afterEach(() => {
  delete window.__TESSARO__
})

describe('outside the desktop program', () => {
  it('starts nothing and every operation returns at once', async () => {
    const { updater } = await freshUpdater(false)
    await updater.startUpdater(API, 'cn')
    await updater.checkForUpdate()
    await updater.cancelUpdateCheck()
    await updater.installUpdate()
    await updater.openFallbackDownload()
    await updater.skipUpdateVersion()
    updater.postponeUpdate()
    expect(updater.currentAppVersion.value).toBe('')
    expect(updater.updaterStatus.value).toEqual(updater.INITIAL_UPDATER_STATUS)
    expect(reported).toEqual([])
  })
})

describe('startUpdater', () => {
  it('reads the version, subscribes before the first read, then starts the scheduler — once', async () => {
    const ready = { phase: 'readyToInstall', version: '0.5.0', mandatory: true, progress: null, error: null, fallbackUrl: FALLBACK }
    const { updater, fake } = await freshUpdater(true, { updater: ready })
    const order: string[] = []
    const bridge = window.__TESSARO__!
    const { invoke, listen } = bridge
    bridge.invoke = ((command: string, args?: never) => (order.push(command), invoke(command, args))) as typeof invoke
    bridge.listen = ((event: string, handler: never) => (order.push(`listen ${event}`), listen(event, handler))) as typeof listen

    await updater.startUpdater(API, 'cn')
    expect(order).toEqual(['plugin:app|version', 'listen updater-state', 'update_state', 'start_update_scheduler'])
    expect(fake!.callsOf('start_update_scheduler')[0].args).toEqual({ apiBase: API, edition: 'cn' })
    expect(updater.currentAppVersion.value).toBe('0.4.0')
    expect(updater.updaterStatus.value).toEqual(ready)

    await updater.startUpdater(API, 'cn')
    expect(order.slice(4)).toEqual(['plugin:app|version'])
    expect(fake!.listenerCount('updater-state')).toBe(1)
  })

  it('replaces the status with every announced record and ignores what is not one', async () => {
    const { updater, fake } = await freshUpdater(true)
    await updater.startUpdater(API, 'cn')
    const downloading = { phase: 'downloading', version: '0.5.0', mandatory: false, progress: 42, error: null, fallbackUrl: FALLBACK }
    fake!.emit('updater-state', downloading)
    expect(updater.updaterStatus.value).toEqual(downloading)
    fake!.emit('updater-state', { phase: 'exploded' })
    fake!.emit('updater-state', null)
    expect(updater.updaterStatus.value).toEqual(downloading)
    fake!.emit('updater-state', { phase: 'noUpdate', version: null, mandatory: false, progress: null, error: null, fallbackUrl: FALLBACK })
    expect(updater.updaterStatus.value.phase).toBe('noUpdate')
  })

  it('goes on without a version and reports failed steps', async () => {
    const { updater, fake } = await freshUpdater(true, { rejections: { 'plugin:app|version': 'boom', update_state: 'no state' } })
    await updater.startUpdater(API, 'cn')
    await settle()
    expect(updater.currentAppVersion.value).toBe('')
    expect(fake!.callsOf('start_update_scheduler')).toHaveLength(1)
    expect(reported).toEqual([{ error: 'no state', source: 'feature:updater' }])
  })
})

describe('operations', () => {
  async function started(status: Record<string, unknown> = {}) {
    const { updater, fake } = await freshUpdater(true, { updater: { fallbackUrl: FALLBACK, ...status } })
    await updater.startUpdater(API, 'cn')
    return { updater, fake: fake! }
  }

  it('checks, cancels and installs with the edition given at start', async () => {
    const { updater, fake } = await started({ phase: 'readyToInstall', version: '0.5.0' })
    void updater.installUpdate()
    await settle()
    expect(fake.callsOf('install_pending_update')[0].args).toEqual({ apiBase: API, edition: 'cn' })
    expect(fake.updater.installed).toBe('0.5.0')

    await updater.checkForUpdate()
    expect(fake.callsOf('check_update')[0].args).toEqual({ apiBase: API, edition: 'cn' })
    expect(updater.updaterStatus.value.phase).toBe('noUpdate')
    await updater.cancelUpdateCheck()
    expect(fake.callsOf('cancel_check')).toHaveLength(1)
  })

  it('lets a rejected check or installation reach the caller', async () => {
    const { updater, fake } = await started({ phase: 'readyToInstall', version: '0.5.0' })
    fake.rejections.check_update = 'update address must use https'
    await expect(updater.checkForUpdate()).rejects.toBe('update address must use https')
    fake.updater.installError = 'failed to rename the package into place'
    await expect(updater.installUpdate()).rejects.toBe('failed to rename the package into place')
    expect(updater.updaterStatus.value).toMatchObject({ phase: 'failed', version: '0.5.0' })
  })

  it('opens the manual download page in the system browser, and nothing without one', async () => {
    const { updater, fake } = await started({ phase: 'fallback', version: '0.5.0' })
    await updater.openFallbackDownload()
    expect(fake.opened).toEqual([FALLBACK])
    fake.emit('updater-state', { ...updater.INITIAL_UPDATER_STATUS })
    await updater.openFallbackDownload()
    expect(fake.opened).toHaveLength(1)
  })

  it.each([
    ['a mandatory ready update', { phase: 'readyToInstall', version: '0.5.0', mandatory: true }],
    ['a check', { phase: 'checking' }],
    ['a download', { phase: 'downloading', version: '0.5.0', progress: 3 }],
    ['an installation', { phase: 'installing', version: '0.5.0' }],
  ])('neither postpones nor skips %s', async (_name, status) => {
    const { updater, fake } = await started(status)
    const before = updater.updaterStatus.value
    updater.postponeUpdate()
    await updater.skipUpdateVersion()
    expect(updater.updaterStatus.value).toBe(before)
    expect(fake.callsOf('skip_update')).toEqual([])
  })

  it('"later" resets locally until the next announcement; skipping tells the updater the version shown', async () => {
    const failed = { phase: 'failed', version: '0.5.0', mandatory: false, progress: null, error: '网络超时', fallbackUrl: FALLBACK }
    const { updater, fake } = await started(failed)
    updater.postponeUpdate()
    expect(updater.updaterStatus.value).toEqual({ ...updater.INITIAL_UPDATER_STATUS, fallbackUrl: FALLBACK })
    expect(fake.calls.filter((c) => c.command === 'skip_update')).toEqual([])

    fake.emit('updater-state', failed)
    expect(updater.updaterStatus.value).toEqual(failed)
    await updater.skipUpdateVersion()
    expect(fake.callsOf('skip_update')[0].args).toEqual({ version: '0.5.0' })
    expect(updater.updaterStatus.value).toEqual({ ...updater.INITIAL_UPDATER_STATUS, fallbackUrl: FALLBACK })
  })

  it('skips without telling the updater when no version was shown', async () => {
    const { updater, fake } = await started({ phase: 'failed', error: '网络连接失败' })
    await updater.skipUpdateVersion()
    expect(updater.updaterStatus.value.phase).toBe('idle')
    expect(fake.callsOf('skip_update')).toEqual([])
  })
})
