// The files page's actions on one node: a new folder, rename, delete to the trash, copying a
// file's direct link, and downloading a file. Each opens its dialog or acts, then tells the user.
import { reactive, type ShallowRef } from 'vue'
import { isAccountLeft, isApiError, type FileNode, type UrlAnswer } from '../api'
import type { Transfer } from '../transfer'
import { validateNodeName } from '../uploads/nodeName'
import { writeClipboardText } from './clipboard'
import type { Feedback } from './feedback'

export interface NodeActionsApi {
  files: {
    createFolder(name: string, parentId?: string | null): Promise<FileNode>
    rename(id: string, name: string): Promise<FileNode>
    remove(id: string): Promise<unknown>
    accessUrl(id: string): Promise<UrlAnswer>
  }
}

export interface FolderPlace {
  id: string | null
  name: string
}

export interface NodeActionsDeps {
  api: NodeActionsApi
  transfer: Pick<Transfer, 'download'>
  /** The folder the page shows now (null: the root), with its name. */
  place(): FolderPlace
  /** The file open in the preview dialog: a rename shows the new name, a delete closes it. */
  previewNode: ShallowRef<FileNode | null>
  reloadSilently(): Promise<boolean>
  refreshQuota(): Promise<boolean>
  writeClipboard?: (produce: () => Promise<string>) => Promise<string>
  feedback: Feedback
}

/** A 4xx answer of the service: told to the user, never reported. */
const isClientError = (error: unknown) => isApiError(error) && error.status >= 400 && error.status < 500

export function useNodeActions(deps: NodeActionsDeps) {
  const { api, previewNode, reloadSilently, feedback } = deps
  const { toast, t, failed } = feedback
  const writeClipboard = deps.writeClipboard ?? ((produce: () => Promise<string>) => writeClipboardText(produce))
  const dialogs = {
    /** `parent`: the folder the dialog was opened in, where the folder is made whatever the page shows since. */
    folder: reactive({ open: false, name: '', parent: { id: null, name: '' } as FolderPlace }),
    rename: reactive({ open: false, name: '', target: null as FileNode | null }),
    remove: reactive({ open: false, target: null as FileNode | null }),
  }

  // New folder.
  function openCreateFolder(): void {
    dialogs.folder.name = ''
    dialogs.folder.parent = deps.place()
    dialogs.folder.open = true
  }
  /** False (and the dialog stays) when the name breaks the rules. */
  function nameAccepted(name: string): boolean {
    const problem = validateNodeName(name)
    if (!problem) return true
    toast({ status: 'error', title: t(`files.validation.${problem}`) })
    return false
  }
  async function submitCreateFolder(): Promise<void> {
    const name = dialogs.folder.name.trim()
    if (!nameAccepted(name)) return
    const parent = dialogs.folder.parent
    dialogs.folder.open = false
    let created: FileNode
    try {
      created = await api.files.createFolder(name, parent.id)
    } catch (error) {
      // The service answers 404 when the parent is gone (deleted or in the trash); it made nothing.
      if (parent.id !== null && isApiError(error) && error.status === 404) {
        toast({ status: 'error', title: t('files.toast.createFailed'), description: t('files.toast.parentGone', { name: parent.name }) })
      } else failed('files.toast.createFailed', error)
      return
    }
    void reloadSilently()
    toast({ status: 'success', title: t('files.toast.folderCreated'), description: created.name })
  }

  // Rename.
  function openRename(node: FileNode): void {
    dialogs.rename.target = node
    dialogs.rename.name = node.name
    dialogs.rename.open = true
  }
  async function submitRename(): Promise<void> {
    const target = dialogs.rename.target
    if (!target) return
    const name = dialogs.rename.name.trim()
    if (!nameAccepted(name)) return
    dialogs.rename.open = false
    if (name === target.name) return
    let renamed: FileNode
    try {
      renamed = await api.files.rename(target.id, name)
    } catch (error) {
      failed('files.toast.renameFailed', error)
      return
    }
    void reloadSilently()
    const shown = previewNode.value
    if (shown && shown.id === target.id) previewNode.value = { ...shown, name: renamed.name }
    toast({ status: 'success', title: t('files.toast.renamed'), description: renamed.name })
  }

  // Delete to the trash.
  function openDelete(node: FileNode): void {
    dialogs.remove.target = node
    dialogs.remove.open = true
  }
  async function confirmDelete(): Promise<void> {
    const target = dialogs.remove.target
    if (!target) return
    dialogs.remove.open = false
    try {
      await api.files.remove(target.id)
    } catch (error) {
      failed('files.toast.deleteFailed', error)
      return
    }
    if (previewNode.value?.id === target.id) previewNode.value = null
    void Promise.all([reloadSilently(), deps.refreshQuota()])
    toast({ status: 'success', title: t('files.toast.trashed'), description: target.name })
  }

  // Direct link and download (files only).
  async function copyLink(node: FileNode): Promise<void> {
    if (node.type !== 'FILE') return
    let expiresIn: number | undefined
    try {
      await writeClipboard(async () => {
        const answer = await api.files.accessUrl(node.id)
        expiresIn = answer.expiresIn
        return answer.url
      })
    } catch (error) {
      failed('files.toast.copyFailed', error)
      return
    }
    const title =
      typeof expiresIn === 'number' && Number.isFinite(expiresIn) ? t('files.toast.linkCopiedTemporary', { minutes: Math.round(expiresIn / 60) }) : t('files.toast.linkCopied')
    toast({ status: 'success', title, description: node.name })
  }

  async function download(node: FileNode): Promise<void> {
    if (node.type !== 'FILE') return
    try {
      await deps.transfer.download({ id: node.id, name: node.name, size: node.size ?? null })
    } catch (error) {
      // A download refused because the account has left is no fault of the program.
      if (!isClientError(error) && !isAccountLeft(error)) feedback.report(error, { source: 'feature:download' })
      toast({ status: 'error', title: t('files.toast.downloadFailed'), description: feedback.errorText(error) })
    }
  }

  return { dialogs, openCreateFolder, submitCreateFolder, openRename, submitRename, openDelete, confirmDelete, copyLink, download }
}
