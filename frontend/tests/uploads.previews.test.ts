import { describe, expect, it, vi } from 'vitest'
import type { Api } from '../src/api'
import { generatePreviewAfterUpload } from '../src/preview/generation'
import { previewsAfterUpload } from '../src/uploads'
import { fakeTransfer, info, instantService, settle } from './support/uploadFakes'

vi.mock('../src/preview/generation', () => ({ generatePreviewAfterUpload: vi.fn() }))

describe('previewsAfterUpload', () => {
  const api = { files: {} } as unknown as Api

  it.each([
    ['a picture', 'image/png', true],
    ['a video', 'video/mp4', true],
    ['a document', 'application/pdf', false],
    ['a file of no known type', null, false],
  ])('%s (%s): generation started %s', async (_name, mimeType, started) => {
    vi.mocked(generatePreviewAfterUpload).mockClear()
    const { transfer } = fakeTransfer(instantService())
    const storedFrom = { path: info('shot.bin', 10, mimeType).path, size: 10, identity: '1:2:10:3:4' }
    previewsAfterUpload(api)({ id: 'n1', name: 'shot', mimeType }, storedFrom, transfer)
    await settle()
    if (!started) return expect(generatePreviewAfterUpload).not.toHaveBeenCalled()
    const [context, node, file, reader] = vi.mocked(generatePreviewAfterUpload).mock.calls[0]!
    expect(context.api).toBe(api)
    expect(node).toEqual({ id: 'n1', name: 'shot', mimeType })
    expect(file).toBe(storedFrom)
    expect(reader).toBe(transfer)
    // Assets go up through the adapter's object PUT.
    const blob = new Blob(['x'])
    await context.put('https://s3.test/a', 'image/webp', blob)
    expect(transfer.putPreviewObject).toHaveBeenCalledWith('https://s3.test/a', 'image/webp', blob)
  })
})
