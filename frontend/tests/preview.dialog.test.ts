import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import TsPreviewDialog from '../src/preview/TsPreviewDialog.vue'
import type { PreviewFileNode, PreviewReader } from '../src/preview'
import { installI18n } from '../src/i18n'
import { buildZip } from './support/zipBuilder'

let wrapper: VueWrapper<any> | undefined

const file = (id: string, name: string, size: string | number = 100, mimeType: string | null = null): PreviewFileNode => ({
  id,
  name,
  size,
  mimeType,
  type: 'FILE',
})
const folder = (id: string): PreviewFileNode => ({ id, name: id, type: 'FOLDER' })

function reader(overrides: Partial<PreviewReader> = {}): PreviewReader & { calls: unknown[][] } {
  const calls: unknown[][] = []
  return {
    calls,
    readRemote: vi.fn(async (...args: unknown[]) => {
      calls.push(['readRemote', ...args])
      return new ArrayBuffer(0)
    }),
    readRemoteRange: vi.fn(async (...args: unknown[]) => {
      calls.push(['readRemoteRange', ...args])
      return new ArrayBuffer(0)
    }),
    ...overrides,
  }
}

async function open(props: Record<string, unknown>) {
  wrapper = mount(TsPreviewDialog, {
    props: {
      resolveUrl: async (node: PreviewFileNode) => `https://storage.test/${node.id}`,
      reader: reader(),
      'onUpdate:node': (value: PreviewFileNode | null) => wrapper!.setProps({ node: value }),
      ...props,
    } as never,
    global: { plugins: [installI18n('zh-CN')] },
    attachTo: document.body,
  })
  await flushPromises()
  await nextTick()
  return wrapper
}

const panel = () => document.querySelector('[data-preview-dialog]') as HTMLElement | null
const button = (action: string) => panel()?.querySelector(`[data-action="${action}"]`) as HTMLButtonElement | null
const shownName = () => panel()?.querySelector('[data-preview-name]')?.textContent?.trim()
const key = async (key: string, target: EventTarget = window) => {
  target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }))
  await flushPromises()
}

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  document.body.innerHTML = ''
})

describe('TsPreviewDialog', () => {
  it('shows the unsupported panel without asking for an address, with a download button', async () => {
    const node = file('a', 'photo.heic', 2048, 'image/heic')
    const resolveUrl = vi.fn()
    const w = await open({ items: [node], node, resolveUrl, canDownload: true })
    expect(panel()!.querySelector('[data-preview-failure="unsupported"]')?.textContent).toContain('抱歉！此文件无法预览，请您尝试下载到本地打开')
    expect(panel()!.textContent).toContain('photo.heic · 2.0 KB')
    expect(resolveUrl).not.toHaveBeenCalled()
    button('failure-download')!.click()
    expect(w.emitted('download')).toEqual([[node]])
  })

  it.each([
    ['a 21 MiB workbook', file('x', 'big.xlsx', String(21 * 1024 * 1024))],
    ['a 3 MiB log', file('l', 'server.log', String(3 * 1024 * 1024))],
  ])('shows the too-large panel for %s without any read', async (_, node) => {
    const r = reader()
    const resolveUrl = vi.fn()
    await open({ items: [node], node, reader: r, resolveUrl })
    expect(panel()!.querySelector('[data-preview-failure="too-large"]')?.textContent).toContain('文件较大，暂不支持在线预览，请您下载到本地查看')
    expect(resolveUrl).not.toHaveBeenCalled()
    expect(r.calls).toEqual([])
    // Without the download flag there is no button.
    expect(button('failure-download')).toBeNull()
  })

  it('turns a failed address or a capped read into the failure panel', async () => {
    const node = file('t', 'notes.txt')
    await open({ items: [node], node, resolveUrl: () => Promise.reject(new Error('403')) })
    expect(panel()!.querySelector('[data-preview-failure]')?.getAttribute('data-preview-failure')).toBe('unsupported')
    wrapper!.unmount()
    document.body.innerHTML = ''
    const capped = reader({ readRemote: vi.fn(async () => Promise.reject('PREVIEW_TOO_LARGE')) })
    await open({ items: [node], node, reader: capped })
    await vi.waitFor(() => expect(panel()!.querySelector('[data-preview-failure="too-large"]')).not.toBeNull())
    expect(capped.readRemote).toHaveBeenCalledWith('https://storage.test/t', 2097152)
  })

  it('lists an archive through ranged reads of its read address', async () => {
    const zip = buildZip([
      { name: 'docs/a.txt', data: new TextEncoder().encode('hello') },
      { name: 'b.bin', flags: 1 },
    ])
    const r = reader({ readRemoteRange: vi.fn(async (_url: string, start: number, end: number) => zip.slice(start, end + 1).buffer) })
    const node = file('z', 'pack.zip', zip.length)
    await open({ items: [node], node, reader: r })
    await vi.waitFor(() => expect(panel()!.querySelector('[data-archive-row="docs"]')).not.toBeNull())
    expect(r.readRemoteRange).toHaveBeenCalledWith('https://storage.test/z', 0, zip.length - 1)
    expect(panel()!.querySelector('[data-archive-summary]')?.textContent).toContain('共 2 个文件')
    expect(panel()!.querySelector('[data-archive-row="b.bin"] [data-encrypted]')).not.toBeNull()
    ;(panel()!.querySelector('[data-archive-row="docs"]') as HTMLElement).click()
    await nextTick()
    expect(panel()!.querySelector('[data-archive-row="docs/a.txt"]')).not.toBeNull()
  })

  it('drops the address of a file that is no longer shown', async () => {
    const slow = file('slow', 'slow.zip', 100)
    const fast = file('fast', 'fast.log', 10)
    let answerSlow!: (url: string) => void
    const resolveUrl = vi.fn((node: PreviewFileNode) =>
      node.id === 'slow' ? new Promise<string>((resolve) => (answerSlow = resolve)) : Promise.resolve('https://storage.test/fast'),
    )
    const r = reader()
    const w = await open({ items: [slow, fast], node: slow, resolveUrl, reader: r })
    await w.setProps({ node: fast })
    await flushPromises()
    answerSlow('https://storage.test/slow')
    await flushPromises()
    expect(r.calls.every((call) => call[1] === 'https://storage.test/fast')).toBe(true)
    expect(r.readRemoteRange).not.toHaveBeenCalled()
  })

  it('browses files only, wrapping around, with buttons and arrow keys', async () => {
    const items = [file('a', 'a.heic'), folder('dir'), file('b', 'b.heic'), file('c', 'c.heic')]
    await open({ items, node: items[0] })
    expect(panel()!.querySelector('[data-preview-position]')?.textContent?.trim()).toBe('1 / 3')
    await key('ArrowLeft')
    expect(shownName()).toBe('c.heic')
    await key('ArrowRight')
    expect(shownName()).toBe('a.heic')
    button('next')!.click()
    await flushPromises()
    expect(shownName()).toBe('b.heic')
  })

  it('ignores the arrow keys while typing or with a single file', async () => {
    const items = [file('a', 'a.heic'), file('b', 'b.heic')]
    await open({ items, node: items[0] })
    const input = document.createElement('input')
    document.body.appendChild(input)
    input.focus()
    await key('ArrowRight', input)
    expect(shownName()).toBe('a.heic')
    wrapper!.unmount()
    document.body.innerHTML = ''
    await open({ items: [items[0]], node: items[0] })
    await key('ArrowRight')
    expect(shownName()).toBe('a.heic')
    expect(button('next')).toBeNull()
  })

  it('follows the caller’s list: the same position, else the last, else closes', async () => {
    const [a, b, c] = [file('a', 'a.heic'), file('b', 'b.heic'), file('c', 'c.heic')]
    const w = await open({ items: [a, b, c], node: b })
    await w.setProps({ items: [a, c] })
    await flushPromises()
    expect(shownName()).toBe('c.heic')
    await w.setProps({ items: [a] })
    await flushPromises()
    expect(shownName()).toBe('a.heic')
    await w.setProps({ items: [] })
    await flushPromises()
    expect(w.emitted('update:node')!.at(-1)).toEqual([null])
    expect(panel()).toBeNull()
  })

  it('Escape leaves the filled mode first, then closes', async () => {
    const node = file('a', 'a.heic')
    const w = await open({ items: [node], node })
    button('fill')!.click()
    await nextTick()
    expect(panel()!.dataset.previewMode).toBe('filled')
    await key('Escape', panel()!)
    expect(panel()!.dataset.previewMode).toBe('normal')
    await key('Escape', panel()!)
    expect(w.emitted('update:node')!.at(-1)).toEqual([null])
  })

  it('opens in normal size again after the caller closed it in filled mode', async () => {
    const node = file('a', 'a.heic')
    const w = await open({ items: [node], node })
    button('fill')!.click()
    await nextTick()
    expect(panel()!.dataset.previewMode).toBe('filled')
    // Closed from outside, as the files page does after deleting the shown file.
    await w.setProps({ node: null })
    await flushPromises()
    expect(panel()).toBeNull()
    await w.setProps({ node })
    await flushPromises()
    expect(panel()!.dataset.previewMode).toBe('normal')
  })

  it('offers the actions its flags allow and passes the node on', async () => {
    const node = file('a', 'a.png', 10, 'image/png')
    const w = await open({
      items: [node],
      node,
      canGenerate: (n: PreviewFileNode) => n.id === 'a',
      generating: new Set(['a']),
      canCopyLink: true,
      canDelete: true,
    })
    expect(button('generate')!.disabled).toBe(true)
    expect(button('generate')!.title).toBe('生成预览')
    expect(button('download')).toBeNull()
    expect(button('share')).toBeNull()
    expect(button('more')).toBeNull()
    button('copy-link')!.click()
    button('delete')!.click()
    expect(w.emitted('copyLink')).toEqual([[node]])
    expect(w.emitted('delete')).toEqual([[node]])
  })
})
