import { isDesktop, openExternal } from '../platform'

/**
 * The address to hand to the system browser: only an absolute http or https address
 * (a relative or other-scheme link, such as file:, never leaves the page this way).
 */
export function externalAddress(href: string | null): string | null {
  if (!href) return null
  let url: URL
  try {
    url = new URL(href)
  } catch {
    return null
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null
}

function openInNewContext(address: string): void {
  window.open(address, '_blank', 'noopener')
}

/** Sends clicks on target="_blank" http(s) links to the system browser. */
export function routeExternalLinks(doc: Document = document): void {
  doc.addEventListener(
    'click',
    (event) => {
      const origin = event.target
      if (!(origin instanceof Element)) return
      const anchor = origin.closest('a')
      if (!anchor || (anchor.getAttribute('target') ?? '').toLowerCase() !== '_blank') return
      const address = externalAddress(anchor.getAttribute('href'))
      if (!address) return
      event.preventDefault()
      if (!isDesktop()) {
        openInNewContext(address)
        return
      }
      openExternal(address).catch(() => openInNewContext(address))
    },
    { capture: true },
  )
}
