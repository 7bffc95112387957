import { readonly, shallowRef } from 'vue'
import { appVersion, invoke, isDesktop, listen, openExternal } from '../platform'
import { reportError } from '../telemetry/reporter'

// The front end's copy of the native updater's status and the operations behind the
// update views. Outside the desktop program nothing is started and every operation
// returns at once.

export type UpdaterPhase = 'idle' | 'checking' | 'noUpdate' | 'downloading' | 'readyToInstall' | 'installing' | 'failed' | 'fallback'

export interface UpdaterStatus {
  phase: UpdaterPhase
  version: string | null
  mandatory: boolean
  /** Download percent, set only while downloading. */
  progress: number | null
  /** A short user text, set only after a failure. */
  error: string | null
  /** The manual download page. */
  fallbackUrl: string | null
}

export const UPDATER_STATE_EVENT = 'updater-state'

const PHASES: readonly UpdaterPhase[] = ['idle', 'checking', 'noUpdate', 'downloading', 'readyToInstall', 'installing', 'failed', 'fallback']
const BUSY_PHASES: readonly UpdaterPhase[] = ['checking', 'downloading', 'installing']

export const INITIAL_UPDATER_STATUS: Readonly<UpdaterStatus> = Object.freeze({
  phase: 'idle',
  version: null,
  mandatory: false,
  progress: null,
  error: null,
  fallbackUrl: null,
})

const status = shallowRef<UpdaterStatus>({ ...INITIAL_UPDATER_STATUS })
const version = shallowRef('')
let memory: { apiBase: string; edition: string } | null = null
let started = false

/** Replaced whole by every "updater-state" payload and by the answer of `update_state`. */
export const updaterStatus = readonly(status)
/** The running program's version as the desktop program reports it; empty until read (or outside it). */
export const currentAppVersion = readonly(version)

export function isUpdaterBusy(phase: UpdaterPhase): boolean {
  return BUSY_PHASES.includes(phase)
}

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null
}

/** The record as the native updater sends it; anything that is not one is ignored. */
function asStatus(value: unknown): UpdaterStatus | null {
  if (value === null || typeof value !== 'object') return null
  const record = value as Record<string, unknown>
  const phase = PHASES.find((known) => known === record.phase)
  if (!phase) return null
  return {
    phase,
    version: text(record.version),
    mandatory: record.mandatory === true,
    progress: typeof record.progress === 'number' && Number.isFinite(record.progress) ? record.progress : null,
    error: text(record.error),
    fallbackUrl: text(record.fallbackUrl),
  }
}

function replaceStatus(value: unknown): void {
  const next = asStatus(value)
  if (next) status.value = next
}

/**
 * Called once by the bootstrap with the edition's service address and id: reads the
 * version, then (first call only) follows "updater-state", reads the current status and
 * starts the native scheduler. The subscription comes first so that no change is missed.
 */
export async function startUpdater(apiBase: string, edition: string): Promise<void> {
  if (!isDesktop()) return
  memory = { apiBase, edition }
  try {
    version.value = await appVersion()
  } catch {
    // The workspace then shows no version.
  }
  if (started) return
  started = true
  try {
    await listen(UPDATER_STATE_EVENT, (event) => replaceStatus(event.payload))
  } catch (error) {
    reportError(error, { source: 'feature:updater' })
  }
  try {
    replaceStatus(await invoke('update_state'))
  } catch (error) {
    reportError(error, { source: 'feature:updater' })
  }
  invoke('start_update_scheduler', { apiBase, edition }).catch((error: unknown) => reportError(error, { source: 'feature:updater' }))
}

/** A check now; resolves when it is done (the status has then been announced). A rejection reaches the caller. */
export async function checkForUpdate(): Promise<void> {
  if (!isDesktop() || !memory) return
  await invoke('check_update', { ...memory })
}

/** Abandons the automatic check of the start if it still runs. Never rejects. */
export async function cancelUpdateCheck(): Promise<void> {
  if (!isDesktop()) return
  try {
    await invoke('cancel_check')
  } catch (error) {
    reportError(error, { source: 'feature:updater' })
  }
}

/** Installs the verified package; on success the program restarts. A rejection reaches the caller. */
export async function installUpdate(): Promise<void> {
  if (!isDesktop() || !memory) return
  await invoke('install_pending_update', { ...memory })
}

export async function openFallbackDownload(): Promise<void> {
  const url = status.value.fallbackUrl
  if (!isDesktop() || !url) return
  await openExternal(url)
}

function resetRefused(current: UpdaterStatus): boolean {
  return isUpdaterBusy(current.phase) || (current.mandatory && current.phase === 'readyToInstall')
}

function resetLocally(current: UpdaterStatus): void {
  status.value = { ...INITIAL_UPDATER_STATUS, fallbackUrl: current.fallbackUrl }
}

/** Hides the offer until the native updater announces its state again; nothing is sent. */
export function postponeUpdate(): void {
  const current = status.value
  if (!isDesktop() || resetRefused(current)) return
  resetLocally(current)
}

/** Hides the offer and tells the native updater to skip the version shown. */
export async function skipUpdateVersion(): Promise<void> {
  const current = status.value
  if (!isDesktop() || resetRefused(current)) return
  resetLocally(current)
  if (current.version) await invoke('skip_update', { version: current.version })
}
