import { isSupportedLocale } from '../i18n/locales'
import { EDITIONS, type EditionRecord } from './records'

export interface ResolvedEdition extends EditionRecord {
  id: string
  /** Catalogue key of the edition's label: "edition." + id. */
  labelKey: string
}

export class EditionError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'EditionError'
  }
}

const isHttps = (value: unknown): value is string => typeof value === 'string' && value.startsWith('https://')
const isNonEmptyText = (value: unknown): value is string => typeof value === 'string' && value.length > 0

/** Checks an edition record and returns it with its id and label key; throws `EditionError`. */
export function resolveEdition(id: string | undefined, editions: Readonly<Record<string, EditionRecord>> = EDITIONS): ResolvedEdition {
  const name = id ?? ''
  if (!Object.prototype.hasOwnProperty.call(editions, name)) {
    throw new EditionError(`未知发行版本：${name}，合法值：${Object.keys(editions).join(' / ')}`)
  }
  const edition = editions[name]
  const fail = (field: string) => new EditionError(`发行版本 ${name} 的 ${field} 非法`)

  if (!isSupportedLocale(edition.defaultLocale)) {
    throw new EditionError(`发行版本 ${name} 的 defaultLocale 非法：${String(edition.defaultLocale)}`)
  }
  if (!isHttps(edition.ssoIssuer)) throw fail('ssoIssuer')
  if (typeof edition.ssoDiscoveryPath !== 'string' || !edition.ssoDiscoveryPath.startsWith('/')) throw fail('ssoDiscoveryPath')
  if (!isHttps(edition.downloadUrl)) throw fail('downloadUrl')
  if (!Array.isArray(edition.beian) || !edition.beian.every((entry) => isNonEmptyText(entry?.text) && isHttps(entry?.href))) {
    throw fail('beian')
  }
  const legal = edition.legal
  if (!legal || !isHttps(legal.terms) || !isHttps(legal.privacy) || !isHttps(legal.consumer)) throw fail('legal')
  if (!isHttps(edition.apiBase)) throw fail('apiBase')
  if (!isNonEmptyText(edition.ssoDesktopClientId)) throw fail('ssoDesktopClientId')
  if (typeof edition.desktopScheme !== 'string' || !/^[a-z][a-z0-9-]*$/.test(edition.desktopScheme)) throw fail('desktopScheme')
  if (edition.shareAssetsOrigin !== '' && !isHttps(edition.shareAssetsOrigin)) throw fail('shareAssetsOrigin')

  return { ...edition, id: name, labelKey: `edition.${name}` }
}
