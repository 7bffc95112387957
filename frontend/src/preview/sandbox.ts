import DOMPurify from 'dompurify'

export interface SandboxOptions {
  /** The document may hold nothing from outside: inline pictures and fonts only, styles allowed. */
  offline?: boolean
  /**
   * Nothing from outside either, but without the style attributes of `offline`: a picture with
   * an outside address is shown as its alt text and a link, never loaded (loading it would tell
   * that address's owner who opened the file and from where).
   */
  localOnly?: boolean
  /** Leave out the reading style; only `extraStyle` applies. */
  bare?: boolean
  extraStyle?: string
}

/** The sandbox of preview frames: no scripts; links open as new browsing contexts. */
export const SANDBOX_FRAME_POLICY = 'allow-popups allow-popups-to-escape-sandbox'

const OFFLINE_POLICY = "default-src 'none'; img-src data:; font-src data:; style-src 'unsafe-inline'"

const READING_STYLE = `
:root { color-scheme: dark; }
html { background: #0b0716; }
body { margin: 0; padding: 24px 32px; background: #0b0716; color: #e8e6f3;
  font: 15px/1.7 -apple-system, BlinkMacSystemFont, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif; }
a { color: #c084fc; }
img { max-width: 100%; }
pre { background: #150f26; border: 1px solid #2a2340; border-radius: 10px; padding: 12px 16px; overflow: auto; }
code { background: #1d1533; border-radius: 4px; padding: 0 4px; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace; }
pre code { background: none; padding: 0; }
table { border-collapse: collapse; }
th, td { border: 1px solid #2a2340; padding: 4px 10px; }
blockquote { margin: 0; padding-left: 14px; border-left: 3px solid #7c3aed; color: #b9b4d0; }
h1, h2 { border-bottom: 1px solid #2a2340; padding-bottom: 6px; }
`

/** A closing style tag inside a style sheet would end the element early. */
function escapeStyle(css: string): string {
  return css.replace(/<\/style/gi, '<\\/style')
}

const isInline = (address: string | null) => address !== null && /^data:/i.test(address.trim())

/**
 * Pictures and media with outside addresses are taken out of a sanitised body: a picture becomes
 * its alt text followed by a link to its address, media lose their outside sources.
 */
function keepLocalMedia(body: HTMLElement): void {
  const doc = body.ownerDocument
  for (const image of [...body.querySelectorAll('img')]) {
    const address = image.getAttribute('src')
    image.removeAttribute('srcset')
    if (isInline(address)) continue
    const stand = doc.createElement('span')
    stand.setAttribute('data-ts-remote-image', '')
    const alt = image.getAttribute('alt')?.trim() ?? ''
    if (alt) stand.append(doc.createTextNode(alt))
    if (address && /^(https?:)?\/\//i.test(address.trim())) {
      const link = doc.createElement('a')
      link.setAttribute('href', address)
      link.textContent = address
      if (alt) stand.append(doc.createTextNode(' '))
      stand.append(link)
    }
    image.replaceWith(stand)
  }
  for (const media of [...body.querySelectorAll('video, audio, source, track')]) {
    for (const name of ['src', 'poster']) if (media.hasAttribute(name) && !isInline(media.getAttribute(name))) media.removeAttribute(name)
  }
  for (const element of [...body.querySelectorAll('[background]')]) element.removeAttribute('background')
}

/** A complete, sanitised document for a sandboxed preview frame. */
export function buildSandboxDocument(html: string, options: SandboxOptions = {}): string {
  // Without a working sanitiser the markup would pass unchanged: show nothing instead.
  if (!DOMPurify.isSupported) throw new Error('HTML 清理不可用')
  const forbidAttributes = options.offline ? [] : ['style']
  const localOnly = options.offline || options.localOnly
  const sanitised = DOMPurify.sanitize(html, {
    USE_PROFILES: { html: true },
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'iframe', 'object', 'embed'],
    FORBID_ATTR: forbidAttributes,
    RETURN_DOM: true,
  })
  if (!(sanitised instanceof HTMLElement)) throw new Error('HTML 清理失败')
  if (localOnly) keepLocalMedia(sanitised)
  const body = sanitised.innerHTML
  const style = escapeStyle(options.bare ? (options.extraStyle ?? '') : READING_STYLE + (options.extraStyle ?? ''))
  const policy = localOnly ? `<meta http-equiv="Content-Security-Policy" content="${OFFLINE_POLICY}">` : ''
  return (
    '<!doctype html><html><head><meta charset="utf-8">' +
    policy +
    '<base target="_blank"><meta name="referrer" content="no-referrer">' +
    `<style>${style}</style></head><body>${body}</body></html>`
  )
}
