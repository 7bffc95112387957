import { computed, reactive, shallowRef } from 'vue'
import { errorText as defaultErrorText, isApiError, type CreateShareBody, type Share } from '../api'
import { toastManager, type Toast } from '../components/toast'
import { writeClipboardText } from '../files/clipboard'
import { translate } from '../i18n'
import { reportError as defaultReportError, type ReportOptions } from '../telemetry/reporter'
import { codeForMode, cryptoRandomBytes, isAccessCodeValid, sanitizeAccessCode, type AccessCodeMode, type RandomBytes } from './accessCode'
import { freshShareForm, shareFormReady, shareRequest, type ShareForm } from './shareForm'
import { shareLink, type CopyKind } from './shareLink'

/** The service operations the share dialog uses. */
export interface ShareDialogApi {
  shares: {
    activeForNode(nodeId: string): Promise<{ items: Share[] }>
    create(body: CreateShareBody): Promise<Share>
  }
}

export interface ShareDialogDeps {
  api: ShareDialogApi
  /** Told every share the dialog created (the page's `saved` event). */
  saved(share: Share): void
  toasts?: { add(toast: Toast): string }
  t?: (key: string, params?: Record<string, unknown>) => string
  errorText?: (failure: unknown) => string
  reportError?: (error: unknown, options?: ReportOptions) => void
  writeClipboard?: (produce: () => Promise<string>) => Promise<string>
  random?: RandomBytes
}

export interface ShareSubject {
  id: string
  name: string
}

/** A card's copy text: the public link, the code, or both on two lines; null without a readable code. */
export function shareCopyText(kind: CopyKind, link: string, password: string | null | undefined, t: (key: string, params?: Record<string, unknown>) => string): string | null {
  if (kind === 'link') return link
  if (!password) return null
  return kind === 'password' ? password : t('shares.dialog.combinedText', { link, password })
}

/**
 * The share dialog's state and actions: the node's live links and the form that creates
 * another. Loads and saves are numbered; an answer that arrives after a newer load, a newer
 * save, or an opening or closing of the dialog is dropped without a trace.
 */
export function useShareDialog(deps: ShareDialogDeps) {
  const toasts = deps.toasts ?? toastManager
  const t = deps.t ?? translate
  const errorText = deps.errorText ?? defaultErrorText
  const report = deps.reportError ?? defaultReportError
  const writeClipboard = deps.writeClipboard ?? ((produce: () => Promise<string>) => writeClipboardText(produce))
  const random = deps.random ?? cryptoRandomBytes

  const mode = shallowRef<'list' | 'create'>('list')
  const subject = shallowRef<ShareSubject | null>(null)
  const shares = shallowRef<Share[]>([])
  const loading = shallowRef(false)
  const error = shallowRef('')
  const saving = shallowRef(false)
  const copied = shallowRef<{ shareId: string; kind: CopyKind } | null>(null)
  const form = reactive<ShareForm>(freshShareForm(random))
  let loads = 0
  let saves = 0

  const codeValid = computed(() => isAccessCodeValid(form.passwordMode, form.password))
  const canCreate = computed(() => !saving.value && shareFormReady(form))

  const failure = (error: unknown) => {
    if (!isApiError(error)) report(error, { source: 'feature:shares' })
  }

  function resetForm(): void {
    Object.assign(form, freshShareForm(random))
  }

  /** The dialog opened on a node: everything starts over and its live links load. */
  function opened(node: ShareSubject): void {
    saves += 1
    subject.value = node
    mode.value = 'list'
    copied.value = null
    saving.value = false
    resetForm()
    shares.value = []
    void load()
  }

  /** The dialog closed: a pending save no longer counts. */
  function closed(): void {
    saves += 1
  }

  async function load(): Promise<boolean> {
    const node = subject.value
    if (!node) return false
    const id = ++loads
    loading.value = true
    error.value = ''
    try {
      const answer = await deps.api.shares.activeForNode(node.id)
      if (id !== loads) return false
      shares.value = answer.items
      return true
    } catch (reason) {
      if (id !== loads) return false
      failure(reason)
      error.value = errorText(reason)
      return false
    } finally {
      if (id === loads) loading.value = false
    }
  }

  // The code field.
  function setPasswordMode(next: AccessCodeMode): void {
    form.passwordMode = next
    form.password = codeForMode(next, form.password, random)
    form.passwordChanged = true
  }
  function regenerate(): void {
    if (form.passwordMode === 'none') return
    form.password = codeForMode(form.passwordMode, form.password, random)
    form.passwordChanged = true
  }
  function typePassword(text: string): void {
    form.password = sanitizeAccessCode(text)
    form.passwordChanged = true
  }

  function startCreate(): void {
    resetForm()
    mode.value = 'create'
  }

  async function copy(share: Share, kind: CopyKind, baseUrl: string): Promise<void> {
    const text = shareCopyText(kind, shareLink(baseUrl, share.token), share.password, t)
    if (text === null) return
    try {
      await writeClipboard(async () => text)
    } catch {
      toasts.add({ status: 'error', title: t('shares.toast.copyFailed') })
      return
    }
    copied.value = { shareId: share.id, kind }
    toasts.add({ status: 'success', title: t('shares.toast.copied') })
  }

  async function create(): Promise<void> {
    const node = subject.value
    if (saving.value || !node) return
    const request = shareRequest(node.id, form)
    if ('problem' in request) {
      toasts.add({ status: 'error', title: t(`shares.validation.${request.problem}`) })
      return
    }
    const id = ++saves
    saving.value = true
    try {
      const share = await deps.api.shares.create(request.body)
      if (id !== saves) return
      mode.value = 'list'
      await load()
      if (id !== saves) return
      deps.saved(share)
      toasts.add({ status: 'success', title: t('shares.toast.created') })
    } catch (reason) {
      if (id !== saves) return
      failure(reason)
      toasts.add({ status: 'error', title: t('shares.toast.createFailed'), description: errorText(reason) })
    } finally {
      if (id === saves) saving.value = false
    }
  }

  return {
    mode,
    subject,
    shares,
    loading,
    error,
    saving,
    copied,
    form,
    codeValid,
    canCreate,
    opened,
    closed,
    load,
    setPasswordMode,
    regenerate,
    typePassword,
    startCreate,
    copy,
    create,
  }
}

export type ShareDialog = ReturnType<typeof useShareDialog>
