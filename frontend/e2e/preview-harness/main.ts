// Test page for the preview dialog and preview generation: the real components and modules,
// wired to the stand-in service and the desktop bridge as the files page wires them. Built
// only for the browser tests; it never ships.
import '../../src/styles/main.css'
import { createApp, defineComponent, h, shallowRef } from 'vue'
import { createApi, createHttpClient, createTokenStore } from '../../src/api'
import { BUILD_EDITION } from '../../src/editions'
import { installI18n } from '../../src/i18n'
import { convertFileSrc, invoke } from '../../src/platform'
import { createDesktopTransfer } from '../../src/transfer/desktop'
import type { FileInfo, UploadedFile } from '../../src/transfer'
import { installHttpBridge } from './httpBridge'
import { generateImagePreview, generateVideoPreview, regeneratePreview, TsPreviewDialog, type PreviewContext, type PreviewFileNode, type PreviewReader } from '../../src/preview'

// Runs the tests cannot route or script from outside pass their settings in the address.
const settings = new URLSearchParams(location.search)
const violations: Array<{ directive: string; blocked: string }> = []
document.addEventListener('securitypolicyviolation', (event) => violations.push({ directive: event.violatedDirective, blocked: event.blockedURI }))
if (settings.get('invoke') && settings.get('media')) installHttpBridge(settings.get('invoke')!, settings.get('media')!)
if (settings.get('access') && settings.get('refresh')) {
  localStorage.setItem('ts.access', settings.get('access')!)
  localStorage.setItem('ts.refresh', settings.get('refresh')!)
}
const http = createHttpClient(settings.get('api') ?? BUILD_EDITION.apiBase, createTokenStore())
const api = createApi(http)

async function storedNode(id: string): Promise<PreviewFileNode> {
  const list = await api.files.list(null, 0, 100)
  const found = list.items.find((item) => item.id === id)
  if (!found) throw new Error(`no node ${id}`)
  return found
}

// The program's transfer adapter: every read and write of previews goes through it.
const transfer = createDesktopTransfer(api)
const reader: PreviewReader = transfer
const context: PreviewContext = { api, put: (url, contentType, blob) => transfer.putPreviewObject(url, contentType, blob) }
/** A local file taken as an upload takes it: its size and identity as they are now, following no link. */
async function localFile(path: string): Promise<UploadedFile> {
  const now = await invoke<FileInfo & { identity: string }>('file_info', { path, noFollow: true })
  return { path, size: now.size, identity: now.identity }
}
async function admitted(path: string): Promise<string> {
  await invoke('allow_asset_read', { path })
  return convertFileSrc(path, 'asset')
}

interface Entry extends PreviewFileNode {
  /** A local file shown through the media route instead of a stored object. */
  localPath?: string
}

const items = shallowRef<Entry[]>([])
const shown = shallowRef<PreviewFileNode | null>(null)
const events = shallowRef<Array<[string, string]>>([])

async function resolveUrl(node: PreviewFileNode): Promise<string> {
  const entry = node as Entry
  if (entry.localPath) return admitted(entry.localPath)
  return (await api.files.accessUrl(node.id)).url
}

const Harness = defineComponent(
  () => () =>
    h(TsPreviewDialog, {
      items: items.value,
      node: shown.value,
      'onUpdate:node': (value: PreviewFileNode | null) => (shown.value = value),
      resolveUrl,
      reader,
      canGenerate: () => true,
      generating: new Set<string>(),
      canDelete: true,
      canDownload: true,
      canCopyLink: true,
      canManage: true,
      ...Object.fromEntries(
        ['download', 'copyLink', 'generate', 'delete', 'share', 'rename', 'move'].map((name) => [
          `on${name[0]!.toUpperCase()}${name.slice(1)}`,
          (node: PreviewFileNode) => (events.value = [...events.value, [name, node.id]]),
        ]),
      ),
    }),
)

const app = createApp(Harness)
app.use(installI18n('zh-CN'))
app.mount('#app')

Object.assign(window, {
  __previewHarness: {
    /** Shows the given entries and opens the one with `openId`. */
    show(entries: Entry[], openId: string | null) {
      items.value = entries
      shown.value = entries.find((entry) => entry.id === openId) ?? null
    },
    close: () => (shown.value = null),
    shownId: () => shown.value?.id ?? null,
    events: () => events.value,
    node: (id: string) => storedNode(id),
    async generateImage(id: string, localPath: string) {
      const node = await storedNode(id)
      const mime = node.mimeType ?? ''
      await generateImagePreview(context, node, async () => transfer.previewImage(await localFile(localPath), mime))
      return storedNode(id)
    },
    async generateVideo(id: string, localPath: string | null) {
      const node = await storedNode(id)
      const source = localPath ? await transfer.previewVideoSource(await localFile(localPath)) : null
      try {
        await generateVideoPreview(context, node, source)
      } finally {
        source?.release()
      }
      return storedNode(id)
    },
    /** Asks `times` times at once, as quick repeated clicks would. */
    async regenerate(id: string, times = 1) {
      const node = await storedNode(id)
      const getSource = (url: string) => transfer.remotePreviewSource(url, node.name)
      const results = await Promise.all(Array.from({ length: times }, () => regeneratePreview(context, node, getSource)))
      return { results, node: await storedNode(id) }
    },
    violations: () => violations,
    hasVideoEncoder: () => typeof (globalThis as { VideoEncoder?: unknown }).VideoEncoder === 'function',
  },
})
