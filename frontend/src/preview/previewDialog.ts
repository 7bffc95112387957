// The preview dialog's logic: what it shows for the current file, how it moves between the
// caller's files, and its two size modes (filling the window, full screen).
import { computed, shallowRef, watch, type Ref } from 'vue'
import { useEventListener } from '@vueuse/core'
import { arrowKeysIgnored, browsableItems, followListChange, neighbourIndex } from './browse'
import { isTooLargeForPreview, resolvePreviewSpec, type PreviewFailure } from './spec'
import { createViewerContext, type PreviewFileNode, type PreviewReader, type ViewerContext } from './viewer'

export interface PreviewSource {
  resolveUrl: (node: PreviewFileNode) => Promise<string>
  reader: PreviewReader
}

/**
 * The viewer's context for the shown file, or the failure shown in its place. A file shown
 * after another drops whatever the earlier one's address lookup still brings.
 */
export function usePreviewContent(node: Readonly<Ref<PreviewFileNode | null>>, source: PreviewSource) {
  const context = shallowRef<ViewerContext | null>(null)
  const failure = shallowRef<PreviewFailure | null>(null)
  const loading = shallowRef(false)
  let generation = 0

  async function load(next: PreviewFileNode | null) {
    const current = ++generation
    context.value = null
    failure.value = null
    loading.value = false
    if (!next) return
    const spec = resolvePreviewSpec(next.name, next.mimeType)
    if (spec.kind === 'unsupported') return void (failure.value = 'unsupported')
    if (isTooLargeForPreview(spec, next.size)) return void (failure.value = 'too-large')
    loading.value = true
    let url: string
    try {
      url = await source.resolveUrl(next)
    } catch {
      if (current !== generation) return
      loading.value = false
      failure.value = 'unsupported'
      return
    }
    if (current !== generation) return
    context.value = createViewerContext(next, spec, url, source.reader)
  }
  watch(node, (next) => void load(next), { immediate: true })

  return {
    context,
    failure,
    loading,
    viewerReady() {
      loading.value = false
    },
    viewerFailed(reason: PreviewFailure) {
      loading.value = false
      context.value = null
      failure.value = reason
    },
  }
}

/**
 * Moving between the files of the caller's list: the previous and next buttons, the arrow keys
 * (not while typing, in a player, or in another dialog or menu), and following the list when
 * it changes under the shown file.
 */
export function usePreviewBrowsing(node: Ref<PreviewFileNode | null>, items: () => readonly PreviewFileNode[], panel: () => HTMLElement | null) {
  const files = computed(() => browsableItems(items()))
  const position = computed(() => (node.value ? files.value.findIndex((item) => item.id === node.value!.id) : -1))
  /** Position of the shown file in the browsable list, kept for when the list changes under it. */
  let shownIndex = 0
  watch(
    node,
    () => {
      if (position.value >= 0) shownIndex = position.value
    },
    { immediate: true },
  )

  // The caller's list changed: keep the file, or show its neighbour, or close.
  watch(items, () => {
    if (!node.value) return
    const next = followListChange(files.value, node.value.id, shownIndex)
    if (!next || next.id !== node.value.id) node.value = next
  })

  function browse(direction: 1 | -1) {
    const index = neighbourIndex(Math.max(position.value, 0), files.value.length, direction)
    if (index === null) return
    node.value = files.value[index]!
  }

  useEventListener(window, 'keydown', (event: KeyboardEvent) => {
    if (!node.value || (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight')) return
    if (arrowKeysIgnored(event, panel())) return
    event.preventDefault()
    browse(event.key === 'ArrowLeft' ? -1 : 1)
  })

  return { files, position, browse }
}

/** Filling the window below the title bar, and full screen; a closed dialog is back in normal size next time. */
export function usePreviewSizeModes(panel: () => HTMLElement | null) {
  const filled = shallowRef(false)
  const fullscreen = shallowRef(false)

  useEventListener(document, 'fullscreenchange', () => {
    const element = panel()
    fullscreen.value = Boolean(element && document.fullscreenElement === element)
  })

  async function toggleFullscreen() {
    if (fullscreen.value) {
      await document.exitFullscreen().catch(() => undefined)
      return
    }
    filled.value = true
    await panel()
      ?.requestFullscreen()
      .catch(() => undefined)
  }

  /** Back to normal size without waiting (the caller may have closed the dialog already). */
  function leave() {
    if (fullscreen.value) void document.exitFullscreen().catch(() => undefined)
    filled.value = false
  }

  /** Back to normal size before the dialog closes. */
  async function leaveForClose() {
    if (fullscreen.value) await document.exitFullscreen().catch(() => undefined)
    filled.value = false
  }

  return { filled, fullscreen, toggleFullscreen, leave, leaveForClose }
}
