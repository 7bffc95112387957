// Served to the browser tests only: the real upload engine and desktop transfer adapter in
// the page, against the service through the edition's API, with the bridge's transfer
// commands answered by the test process. Tests drive it through window.__uploadHarness.
import { createApi, createHttpClient, createTokenStore } from '../../src/api'
import { BUILD_EDITION } from '../../src/editions'
import { installI18n } from '../../src/i18n'
import { invoke } from '../../src/platform'
import type { FileInfo } from '../../src/transfer'
import { createDesktopTransfer } from '../../src/transfer/desktop'
import { createUploadControl, type UploadControl, type UploadPhase } from '../../src/upload'

installI18n('zh-CN')
const api = createApi(createHttpClient(BUILD_EDITION.apiBase, createTokenStore()))
const transfer = createDesktopTransfer(api)

interface Run {
  control: UploadControl
  phases: UploadPhase[]
  progress: number[]
  retries: unknown[]
  outcome: Promise<unknown>
}

const runs = new Map<string, Run>()

function describeError(error: unknown) {
  if (typeof error === 'string') return { text: error }
  const { name, code, status, message, params } = error as Record<string, unknown>
  return { name, code, status, message, params }
}

const harness = {
  fileInfo: (path: string) => invoke<FileInfo>('file_info', { path }),
  start(source: FileInfo, parentId: string | null): string {
    const control = createUploadControl()
    const run: Run = { control, phases: [], progress: [], retries: [], outcome: Promise.resolve() }
    control.subscribe(() => {
      if (run.phases[run.phases.length - 1] !== control.phase) run.phases.push(control.phase)
    })
    run.outcome = transfer
      .upload(source, parentId, ({ percent }) => run.progress.push(percent), control, null, {
        onRetry: (report) => run.retries.push({ stage: report.stage, attempt: report.attempt, code: report.code, status: report.status }),
      })
      .then(
        (node) => ({ ok: true, node }),
        (error: unknown) => ({ ok: false, error: describeError(error) }),
      )
    runs.set(control.id, run)
    return control.id
  },
  state(id: string) {
    const run = runs.get(id)!
    return { phase: run.control.phase, progress: run.progress.at(-1) ?? null, resume: run.control.resume }
  },
  cancel: (id: string) => runs.get(id)!.control.cancel(),
  async wait(id: string) {
    const run = runs.get(id)!
    const outcome = (await run.outcome) as Record<string, unknown>
    return { ...outcome, phases: run.phases, progress: run.progress, retries: run.retries, resume: run.control.resume }
  },
}

;(window as unknown as { __uploadHarness: typeof harness }).__uploadHarness = harness
