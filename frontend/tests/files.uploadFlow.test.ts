import { describe, expect, it, vi } from 'vitest'
import { ApiError } from '../src/api'
import type { Toast } from '../src/components/toast'
import { uploadSelection } from '../src/files/uploadFlow'
import type { UploadSummary } from '../src/uploads/summary'

const t = (key: string, params: Record<string, unknown> = {}) => (Object.keys(params).length ? `${key}${JSON.stringify(params)}` : key)
const file = (...path: string[]) => ({ path })

function deps(submit: (selection: { files: Array<{ path: string[] }>; directories: string[][] }) => Promise<UploadSummary>) {
  const toasts: Toast[] = []
  return {
    toasts,
    deps: {
      submit: vi.fn(submit),
      toast: (toast: Toast) => void toasts.push(toast),
      t,
      errorText: (error: unknown) => (error instanceof Error ? error.message : String(error)),
      reload: vi.fn(async () => true),
      refreshQuota: vi.fn(async () => true),
    },
  }
}

const summary = (partial: Partial<UploadSummary> = {}): UploadSummary => ({ succeeded: 0, cancelled: 0, failures: [], ...partial })

describe('upload of a selection', () => {
  it('lists rejected names once in an error toast and uploads everything else', async () => {
    const { toasts, deps: d } = deps(async () => summary({ succeeded: 2 }))
    await uploadSelection(
      {
        directories: [['shoot'], ['shoot', 'raw.']],
        files: [file('shoot', 'CON.txt'), file('shoot', 'raw.', 'a.mov'), file('shoot', 'a.mov'), file('shoot', 'b.mov')],
      },
      d,
    )
    expect(toasts[0]).toEqual({
      status: 'error',
      title: 'files.toast.uploadSkipped{"count":2}',
      description: 'shoot/raw.：files.validation.trailing\nshoot/CON.txt：files.validation.reserved',
    })
    expect(d.submit).toHaveBeenCalledWith({ directories: [['shoot']], files: [file('shoot', 'a.mov'), file('shoot', 'b.mov')] })
    expect(toasts[1]).toEqual({ status: 'success', title: 'files.toast.uploaded{"count":2}' })
    expect(d.reload).toHaveBeenCalledTimes(1)
    expect(d.refreshQuota).toHaveBeenCalledTimes(1)
  })

  it('stops when nothing is accepted, and on a failed folder creation', async () => {
    const nothing = deps(async () => summary())
    await uploadSelection({ directories: [], files: [file('a:b')] }, nothing.deps)
    await uploadSelection({ directories: [], files: [] }, nothing.deps)
    expect(nothing.deps.submit).not.toHaveBeenCalled()
    expect(nothing.toasts).toHaveLength(1)

    const refused = deps(async () => Promise.reject(new ApiError(409, '同名')))
    await uploadSelection({ directories: [['x']], files: [file('x', 'a')] }, refused.deps)
    expect(refused.toasts).toEqual([{ status: 'error', title: 'files.toast.createFailed', description: '同名' }])
    expect(refused.deps.reload).not.toHaveBeenCalled()
  })

  it('shows three failure lines of five and counts the rest, with the successes and cancellations', async () => {
    const failures = ['a', 'b', 'c', 'd', 'e'].map((name) => ({ path: `dir/${name}`, error: new Error(`bad ${name}`) }))
    const { toasts, deps: d } = deps(async () => summary({ succeeded: 1, cancelled: 2, failures }))
    await uploadSelection({ directories: [], files: [file('x')] }, d)
    expect(toasts).toEqual([
      {
        status: 'error',
        title: 'files.toast.uploadFailed{"count":5}',
        description: 'dir/a：bad a\ndir/b：bad b\ndir/c：bad c\nfiles.toast.moreFailures{"count":2}',
      },
      { status: 'success', title: 'files.toast.uploaded{"count":1}' },
      { title: 'files.toast.uploadCancelled{"count":2}' },
    ])
  })

  it('tells of created folders when the selection had folders and no files', async () => {
    const { toasts, deps: d } = deps(async () => summary())
    await uploadSelection({ directories: [['a'], ['a', 'b']], files: [] }, d)
    expect(toasts).toEqual([{ status: 'success', title: 'files.toast.folderCreated' }])
  })
})
