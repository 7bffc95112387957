import cnDeployment from '../../editions.cn.json'
import globalDeployment from '../../editions.global.json'

export interface FilingNotice {
  text: string
  href: string
}

export interface LegalLinks {
  terms: string
  privacy: string
  consumer: string
}

/** One edition as stored in `EDITIONS`; checked by `resolveEdition`. */
export interface EditionRecord {
  defaultLocale: string
  ssoIssuer: string
  ssoDiscoveryPath: string
  apiBase: string
  ssoDesktopClientId: string
  desktopScheme: string
  beian: FilingNotice[]
  legal: LegalLinks
  downloadUrl: string
  shareAssetsOrigin: string
}

/**
 * The addresses of one deployment, read from the build-time file editions.<id>.json:
 * service API, identity provider, desktop client id and the web application that hosts
 * the legal pages and share links.
 */
interface Deployment {
  apiBase: string
  ssoIssuer: string
  ssoDesktopClientId: string
  webAppOrigin: string
  downloadUrl: string
  shareAssetsOrigin: string
  beian: FilingNotice[]
}

const SSO_DISCOVERY_PATH = '/api/sso/.well-known/openid-configuration'

function record(deployment: Deployment, fixed: { defaultLocale: string; desktopScheme: string }): EditionRecord {
  const web = deployment.webAppOrigin.replace(/\/+$/, '')
  return {
    defaultLocale: fixed.defaultLocale,
    ssoIssuer: deployment.ssoIssuer,
    ssoDiscoveryPath: SSO_DISCOVERY_PATH,
    apiBase: deployment.apiBase,
    ssoDesktopClientId: deployment.ssoDesktopClientId,
    desktopScheme: fixed.desktopScheme,
    beian: deployment.beian,
    legal: { terms: `${web}/terms`, privacy: `${web}/privacy`, consumer: `${web}/consumer` },
    downloadUrl: deployment.downloadUrl,
    shareAssetsOrigin: deployment.shareAssetsOrigin,
  }
}

export const EDITIONS: Readonly<Record<string, EditionRecord>> = Object.freeze({
  cn: record(cnDeployment, { defaultLocale: 'zh-CN', desktopScheme: 'quillmere-tessaro-universal' }),
  global: record(globalDeployment, { defaultLocale: 'en', desktopScheme: 'quillmere-tessaro-global' }),
})
