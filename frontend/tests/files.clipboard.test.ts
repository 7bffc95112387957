import { afterEach, describe, expect, it, vi } from 'vitest'
import { writeClipboardText, type ClipboardEnvironment } from '../src/files/clipboard'

/** A clipboard that reads what items hold, as the platform does once their content settles. */
function fakeClipboard(options: { writeFails?: Error; writeTextFails?: Error } = {}) {
  const written: string[] = []
  class Item {
    constructor(readonly items: Record<string, Promise<Blob>>) {}
  }
  const clipboard = {
    write: vi.fn(async (data: ClipboardItems) => {
      const blob = await (data[0] as unknown as Item).items['text/plain']
      if (options.writeFails) throw options.writeFails
      written.push(await blob.text())
    }),
    writeText: vi.fn(async (text: string) => {
      if (options.writeTextFails) throw options.writeTextFails
      written.push(text)
    }),
  }
  const env = { clipboard, ClipboardItem: Item as unknown as typeof ClipboardItem } satisfies ClipboardEnvironment
  return { env, written, clipboard }
}

afterEach(() => vi.useRealTimers())

describe('writeClipboardText', () => {
  it('starts the producer at once and writes a plain-text item with its text, even when the text is slow', async () => {
    vi.useFakeTimers()
    const { env, written, clipboard } = fakeClipboard()
    const produce = vi.fn(() => new Promise<string>((resolve) => setTimeout(() => resolve('https://example.test/a'), 2000)))
    const done = writeClipboardText(produce, env)
    expect(produce).toHaveBeenCalledTimes(1)
    expect(clipboard.write).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(2000)
    await expect(done).resolves.toBe('https://example.test/a')
    expect(written).toEqual(['https://example.test/a'])
    expect(clipboard.writeText).not.toHaveBeenCalled()
  })

  it('falls back to plain text when the item write fails', async () => {
    const { env, written } = fakeClipboard({ writeFails: new Error('items refused') })
    await expect(writeClipboardText(async () => 'x', env)).resolves.toBe('x')
    expect(written).toEqual(['x'])
  })

  it('raises the first error when both writes fail', async () => {
    const first = new Error('items refused')
    const { env } = fakeClipboard({ writeFails: first, writeTextFails: new Error('text refused') })
    await expect(writeClipboardText(async () => 'x', env)).rejects.toBe(first)
  })

  it('writes plain text where there are no clipboard items', async () => {
    const { env, written, clipboard } = fakeClipboard()
    await expect(writeClipboardText(async () => 'plain', { clipboard: env.clipboard })).resolves.toBe('plain')
    expect(written).toEqual(['plain'])
    expect(clipboard.write).not.toHaveBeenCalled()
  })

  it('fails with the producer when the producer fails, writing nothing', async () => {
    const failure = new Error('no address')
    for (const withItems of [true, false]) {
      const { env, written } = fakeClipboard()
      await expect(writeClipboardText(() => Promise.reject(failure), withItems ? env : { clipboard: env.clipboard })).rejects.toBe(failure)
      expect(written).toEqual([])
    }
  })
})
