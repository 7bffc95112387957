// Clipboard writes whose text is only known after the click (a short-lived address fetched from
// the service, say). The webview lets a page write the clipboard only during the user's gesture,
// so the write starts at once with a clipboard item whose content is still pending.

export interface ClipboardEnvironment {
  clipboard: Pick<Clipboard, 'writeText'> & Partial<Pick<Clipboard, 'write'>>
  /** The platform's clipboard item constructor, when it has one. */
  ClipboardItem?: typeof ClipboardItem
}

function platformClipboard(): ClipboardEnvironment {
  return {
    clipboard: navigator.clipboard,
    ClipboardItem: typeof ClipboardItem === 'undefined' ? undefined : ClipboardItem,
  }
}

/**
 * Writes the text `produce` resolves and resolves it. The producer starts at once; a failing
 * producer fails the write. Where clipboard items exist, a "text/plain" item holding the pending
 * text is written, falling back to a plain-text write (and raising the first error when that
 * fails too); elsewhere the text is awaited and written as plain text.
 */
export async function writeClipboardText(produce: () => Promise<string>, environment: ClipboardEnvironment = platformClipboard()): Promise<string> {
  const pending = (async () => produce())()
  // The item may be the first to look at a failure; the caller hears of it below.
  pending.catch(() => undefined)
  const { clipboard, ClipboardItem: Item } = environment
  if (Item && clipboard.write) {
    try {
      const item = new Item({ 'text/plain': pending.then((text) => new Blob([text], { type: 'text/plain' })) })
      await clipboard.write([item])
      return await pending
    } catch (first) {
      const text = await pending
      try {
        await clipboard.writeText(text)
        return text
      } catch {
        throw first
      }
    }
  }
  const text = await pending
  await clipboard.writeText(text)
  return text
}
