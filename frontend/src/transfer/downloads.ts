import { reactive } from 'vue'
import { markTransferActivity, recordTransferSpeed } from '../connectivity'
import { isAccountLeft } from '../api/account'
import { translate } from '../i18n'
import { invoke, listen } from '../platform'
import { reportError } from '../telemetry/reporter'

// In-program downloads: the native side writes the file with resume and progress events; an
// expired download URL is replaced by a fresh one. The list feeds the transfer panel.

export type DownloadStatus = 'active' | 'done' | 'failed'

export interface DownloadEntry {
  /** A random UUID, also the native task key. */
  id: string
  name: string
  /** Expected bytes, or null when unknown. */
  size: number | null
  cancel(): void
  downloaded: number
  status: DownloadStatus
  /** Bytes per second. */
  speed: number
  /** Seconds left, or null. */
  eta: number | null
  startedAt: number
  error?: string
}

export const MAX_URL_REFRESHES = 3
const SPEED_SAMPLES = 6
const MIN_SPEED_SPAN_S = 0.2
const DONE_LINGER_MS = 3000
const FAILED_LINGER_MS = 8000

interface Sample {
  t: number
  b: number
}

function createDownloadList() {
  const tasks = reactive<DownloadEntry[]>([])
  const samples = new Map<string, Sample[]>()
  const find = (id: string) => tasks.find((entry) => entry.id === id)

  const list = {
    tasks,
    add(entry: Pick<DownloadEntry, 'id' | 'name' | 'size' | 'cancel'>) {
      tasks.push({ ...entry, downloaded: 0, status: 'active', speed: 0, eta: null, startedAt: Date.now() })
    },
    patch(id: string, fields: Partial<Omit<DownloadEntry, 'id'>>) {
      const entry = find(id)
      if (entry) Object.assign(entry, fields)
    },
    remove(id: string) {
      const at = tasks.findIndex((entry) => entry.id === id)
      if (at >= 0) tasks.splice(at, 1)
      samples.delete(id)
    },
    pushProgress(id: string, downloaded: number, total: number | null) {
      const entry = find(id)
      if (!entry) return
      const size = entry.size ?? total
      const kept = samples.get(id) ?? []
      kept.push({ t: Date.now(), b: downloaded })
      while (kept.length > SPEED_SAMPLES) kept.shift()
      samples.set(id, kept)
      let { speed, eta } = entry
      const oldest = kept[0]!
      const newest = kept[kept.length - 1]!
      const span = (newest.t - oldest.t) / 1000
      if (span > MIN_SPEED_SPAN_S) {
        speed = (newest.b - oldest.b) / span
        eta = speed > 0 && size !== null ? Math.max(0, (size - newest.b) / speed) : null
      }
      list.patch(id, { downloaded, size, speed, eta })
    },
    settle(id: string, status: DownloadStatus, error?: string) {
      list.patch(id, { status, error, eta: null })
      setTimeout(() => list.remove(id), status === 'done' ? DONE_LINGER_MS : FAILED_LINGER_MS)
    },
  }
  return list
}

/** The page's one download list. */
export const downloadList = createDownloadList()

interface DownloadProgressEvent {
  taskId: string
  downloaded: number
  total: number | null
}

let progressListener: Promise<void> | null = null

/** Registered once per page, on the first download; stays. */
function ensureProgressListener(): Promise<void> {
  progressListener ??= listen<DownloadProgressEvent>('download-progress', ({ payload }) => {
    downloadList.pushProgress(payload.taskId, payload.downloaded, payload.total ?? null)
  }).then(
    () => undefined,
    (error) => {
      // The next download tries again; this one runs without progress.
      progressListener = null
      reportError(error, { source: 'feature:download' })
    },
  )
  return progressListener
}

export interface DesktopDownload {
  name: string
  size: number | null
  url: string
  dest: string
  /** A fresh download URL of the same file. */
  refreshUrl(): Promise<string>
  /** The account the file belongs to, named in error reports (the signed-in one when absent). */
  accountId?: string | null
}

const failureText = (failure: unknown) => (failure instanceof Error ? failure.message : String(failure))

/** One download into `dest`; never rejects: the outcome lands in the download list. */
export async function runDesktopDownload(download: DesktopDownload): Promise<void> {
  const taskId = crypto.randomUUID()
  markTransferActivity(1)
  const started = Date.now()
  downloadList.add({
    id: taskId,
    name: download.name,
    size: download.size,
    cancel: () => {
      invoke('cancel_download', { taskId }).catch(() => {})
    },
  })
  try {
    await ensureProgressListener()
    let url = download.url
    for (let refreshes = 0; ;) {
      try {
        await invoke('download_file', { url, dest: download.dest, taskId })
        break
      } catch (failure) {
        if (!failureText(failure).includes('DOWNLOAD_URL_EXPIRED') || refreshes >= MAX_URL_REFRESHES) throw failure
        refreshes += 1
        url = await download.refreshUrl()
      }
    }
    if (download.size !== null && download.size > 0) {
      recordTransferSpeed('download', download.size, Date.now() - started, download.url)
    }
    downloadList.settle(taskId, 'done')
  } catch (failure) {
    const text = failureText(failure)
    if (text.includes('DOWNLOAD_CANCELLED')) {
      downloadList.remove(taskId)
    } else if (isAccountLeft(failure)) {
      // Its account signed out before a fresh address could be asked for in its name. The
      // partial file stays next to the destination, so a later download there resumes.
      downloadList.settle(taskId, 'failed', translate('download.accountLeft'))
    } else {
      const about = download.accountId !== undefined ? { userId: download.accountId } : {}
      reportError(failure instanceof Error ? failure : new Error(text), { source: 'feature:download', path: 'r2://download', method: 'GET', ...about })
      downloadList.settle(taskId, 'failed', text)
    }
  } finally {
    markTransferActivity(-1)
    await invoke('finish_download', { taskId }).catch(() => {})
  }
}
