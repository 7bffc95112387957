import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import ImageViewer from '../src/preview/viewers/ImageViewer.vue'
import { createViewerContext } from '../src/preview/viewer'
import { resolvePreviewSpec } from '../src/preview/spec'

function viewer() {
  const node = { id: 'a', name: 'a.png', size: 1, mimeType: 'image/png' }
  const context = createViewerContext(node, resolvePreviewSpec(node.name, node.mimeType), 'https://storage.test/a.png', {
    readRemote: async () => new ArrayBuffer(0),
    readRemoteRange: async () => new ArrayBuffer(0),
  })
  return mount(ImageViewer, { props: { context } })
}

const transform = (w: ReturnType<typeof viewer>) => (w.find('img').element as HTMLImageElement).style.transform

describe('ImageViewer', () => {
  it('zooms by 1.15 a wheel step within 0.2..8, pans only when zoomed, and resets on double click', async () => {
    const w = viewer()
    const area = w.find('[data-viewer="image"]')
    await area.trigger('pointerdown', { pointerId: 1, button: 0, clientX: 0, clientY: 0 })
    await area.trigger('pointermove', { pointerId: 1, clientX: 50, clientY: 50 })
    expect(transform(w)).toBe('translate(0px, 0px) scale(1)')

    await area.trigger('wheel', { deltaY: -100 })
    expect(transform(w)).toBe('translate(0px, 0px) scale(1.15)')
    for (let i = 0; i < 40; i++) await area.trigger('wheel', { deltaY: -100 })
    expect(transform(w)).toBe('translate(0px, 0px) scale(8)')

    await area.trigger('pointerdown', { pointerId: 2, button: 0, clientX: 10, clientY: 10 })
    await area.trigger('pointermove', { pointerId: 2, clientX: 40, clientY: -10 })
    await area.trigger('pointerup', { pointerId: 2 })
    expect(transform(w)).toBe('translate(30px, -20px) scale(8)')

    await area.trigger('dblclick')
    expect(transform(w)).toBe('translate(0px, 0px) scale(1)')
    for (let i = 0; i < 40; i++) await area.trigger('wheel', { deltaY: 100 })
    expect(transform(w)).toBe('translate(0px, 0px) scale(0.2)')
  })

  it('is ready once the picture loads and fails as unsupported when it cannot', async () => {
    const w = viewer()
    await w.find('img').trigger('load')
    await w.find('img').trigger('error')
    expect(w.emitted('ready')).toHaveLength(1)
    expect(w.emitted('fail')).toEqual([['unsupported']])
  })
})
