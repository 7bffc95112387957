import { BUILD_EDITION, type ResolvedEdition } from '../editions'

/** The base of public share links: the origin of the edition's legal terms page (the service's web application). */
export function shareBaseUrl(edition: Pick<ResolvedEdition, 'legal'> = BUILD_EDITION): string {
  return new URL(edition.legal.terms).origin
}

/** The public link of a share: "/shares/" and the percent-encoded token, on the base URL. */
export function shareLink(baseUrl: string, token: string): string {
  return new URL(`/shares/${encodeURIComponent(token)}`, baseUrl).href
}

export type CopyKind = 'link' | 'password' | 'combined'
