import { computed, reactive, shallowRef } from 'vue'
import { errorText as defaultErrorText, isApiError, moveNodes, type Api, type FileNode, type MoveResult } from '../api'
import { toastManager, type Toast } from '../components/toast'
import { translate } from '../i18n'
import { reportError as defaultReportError, type ReportOptions } from '../telemetry/reporter'
import { validateNodeName } from '../uploads/nodeName'
import { collectFolders } from './folderPages'
import { alreadyInDestination, folderForbidden } from './moveRules'

/** One step of the dialog's path; the root entry's id is null. */
export interface PathEntry {
  id: string | null
  name: string
}

export interface MoveDestination {
  id: string | null
  name: string
  /** The folders from below the root down to the destination (empty at the root). */
  trail?: Array<{ id: string; name: string }>
}

/** How a move's answer found its dialog. */
export interface MoveAnswer {
  /** The dialog was closed (or closed and opened again) before the answer came. */
  late: boolean
}

/** The service operations the move dialog uses. */
export interface MoveDialogApi {
  files: Pick<Api['files'], 'list' | 'createFolder' | 'move' | 'moveMany'>
}

export interface MoveDialogDeps {
  api: MoveDialogApi
  /** The nodes to move, as the dialog's property holds them now. */
  targets(): readonly FileNode[]
  /** A move ran: its result, where to, and whether its dialog was still open for it. */
  moved(result: MoveResult, destination: MoveDestination, answer: MoveAnswer): void
  /** Closes the dialog. */
  close(): void
  toasts?: { add(toast: Toast): string }
  t?: (key: string, params?: Record<string, unknown>) => string
  errorText?: (failure: unknown) => string
  reportError?: (error: unknown, options?: ReportOptions) => void
}

/**
 * The move dialog's folder browser: a path from the root to the destination, the destination's
 * folders, a new-folder form and the move itself. Each load is numbered, so a slow answer for a
 * folder the user already left never replaces the list of the folder shown. Each opening is
 * numbered too: a move answers only the opening it was confirmed in, so a move still running
 * when the dialog closed neither closes nor unlocks the dialog opened after it.
 */
export function useMoveDialog(deps: MoveDialogDeps) {
  const { api } = deps
  const toasts = deps.toasts ?? toastManager
  const t = deps.t ?? translate
  const errorText = deps.errorText ?? defaultErrorText
  const report = deps.reportError ?? defaultReportError

  const rootEntry = (): PathEntry => ({ id: null, name: t('files.dialog.move.root') })
  const path = shallowRef<PathEntry[]>([rootEntry()])
  const destination = computed(() => path.value[path.value.length - 1])
  const folders = shallowRef<FileNode[]>([])
  const loading = shallowRef(false)
  const error = shallowRef('')
  const moving = shallowRef(false)
  const creating = shallowRef(false)
  const newFolder = reactive({ open: false, name: '' })
  let loads = 0
  let openings = 0

  const unexpected = (reason: unknown) => {
    if (!isApiError(reason)) report(reason, { source: 'feature:move' })
  }

  async function load(): Promise<void> {
    const id = ++loads
    const parentId = destination.value.id
    loading.value = true
    error.value = ''
    try {
      const found = await collectFolders((parent, skip, take) => api.files.list(parent, skip, take), parentId)
      if (id !== loads) return
      folders.value = found
    } catch (reason) {
      if (id !== loads) return
      unexpected(reason)
      folders.value = []
      error.value = errorText(reason)
    } finally {
      if (id === loads) loading.value = false
    }
  }

  /** The dialog opened: back at the root, no form, the root's folders loading. */
  function opened(): void {
    openings += 1
    path.value = [rootEntry()]
    newFolder.open = false
    newFolder.name = ''
    moving.value = false
    void load()
  }
  /** The dialog closed: a move still running answers late. */
  function closed(): void {
    openings += 1
  }

  const forbidden = (folder: FileNode) => folderForbidden(folder, deps.targets())
  const alreadyHere = computed(() => alreadyInDestination(deps.targets(), destination.value.id))

  function enter(folder: FileNode): void {
    if (forbidden(folder)) return
    path.value = [...path.value, { id: folder.id, name: folder.name }]
    void load()
  }
  /** A path entry: the path ends there again. */
  function goTo(index: number): void {
    if (index < 0 || index >= path.value.length) return
    path.value = path.value.slice(0, index + 1)
    void load()
  }

  function openNewFolder(): void {
    newFolder.name = ''
    newFolder.open = true
  }
  function cancelNewFolder(): void {
    if (!creating.value) newFolder.open = false
  }
  async function createFolder(): Promise<void> {
    if (creating.value) return
    const name = newFolder.name.trim()
    if (!name) return
    const problem = validateNodeName(name)
    if (problem) {
      toasts.add({ status: 'error', title: t(`files.validation.${problem}`) })
      return
    }
    creating.value = true
    try {
      await api.files.createFolder(name, destination.value.id)
    } catch (reason) {
      unexpected(reason)
      toasts.add({ status: 'error', title: t('files.toast.createFailed'), description: errorText(reason) })
      return
    } finally {
      creating.value = false
    }
    newFolder.open = false
    newFolder.name = ''
    void load()
  }

  async function confirm(): Promise<void> {
    if (moving.value || alreadyHere.value) return
    const targets = deps.targets()
    if (targets.length === 0) return
    const where: MoveDestination = {
      ...destination.value,
      trail: path.value.slice(1).map((entry) => ({ id: entry.id as string, name: entry.name })),
    }
    const opening = openings
    moving.value = true
    try {
      const result = await moveNodes(api, [...targets], where.id)
      const late = opening !== openings
      deps.moved(result, where, { late })
      if (!late) deps.close()
    } catch (reason) {
      unexpected(reason)
      toasts.add({ status: 'error', title: t('files.toast.moveFailed'), description: errorText(reason) })
    } finally {
      if (opening === openings) moving.value = false
    }
  }

  return {
    path,
    destination,
    folders,
    loading,
    error,
    moving,
    creating,
    newFolder,
    alreadyHere,
    forbidden,
    opened,
    closed,
    load,
    enter,
    goTo,
    openNewFolder,
    cancelNewFolder,
    createFolder,
    confirm,
  }
}

export type MoveDialog = ReturnType<typeof useMoveDialog>
