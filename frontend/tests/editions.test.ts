import { beforeEach, describe, expect, it, vi } from 'vitest'
import { BUILD_EDITION, EDITIONS, checkEditionMatch, editionLabel, resolveEdition, type EditionRecord } from '../src/editions'
import { installI18n } from '../src/i18n'
import { toastManager } from '../src/components/toast'

const valid: EditionRecord = {
  defaultLocale: 'zh-CN',
  ssoIssuer: 'https://id.example.test',
  ssoDiscoveryPath: '/api/sso/.well-known/openid-configuration',
  apiBase: 'https://api.example.test/v1',
  ssoDesktopClientId: 'desktop',
  desktopScheme: 'tessaro-test',
  beian: [{ text: 'notice', href: 'https://registry.example.test/' }],
  legal: { terms: 'https://web.example.test/terms', privacy: 'https://web.example.test/privacy', consumer: 'https://web.example.test/consumer' },
  downloadUrl: 'https://web.example.test/download',
  shareAssetsOrigin: '',
}

// The checks in the order resolveEdition runs them, each with a way to break its field.
const checks: Array<{ field: string; message: string; breakIt: (record: Record<string, unknown>) => void }> = [
  { field: 'defaultLocale', message: '发行版本 t 的 defaultLocale 非法：fr', breakIt: (r) => (r.defaultLocale = 'fr') },
  { field: 'ssoIssuer', message: '发行版本 t 的 ssoIssuer 非法', breakIt: (r) => (r.ssoIssuer = 'http://id.example.test') },
  { field: 'ssoDiscoveryPath', message: '发行版本 t 的 ssoDiscoveryPath 非法', breakIt: (r) => (r.ssoDiscoveryPath = 'api/sso') },
  { field: 'downloadUrl', message: '发行版本 t 的 downloadUrl 非法', breakIt: (r) => (r.downloadUrl = 'ftp://x') },
  { field: 'beian', message: '发行版本 t 的 beian 非法', breakIt: (r) => (r.beian = [{ text: '', href: 'https://x' }]) },
  { field: 'legal', message: '发行版本 t 的 legal 非法', breakIt: (r) => (r.legal = { ...valid.legal, consumer: 'http://web/consumer' }) },
  { field: 'apiBase', message: '发行版本 t 的 apiBase 非法', breakIt: (r) => (r.apiBase = 'http://api.example.test/v1') },
  { field: 'ssoDesktopClientId', message: '发行版本 t 的 ssoDesktopClientId 非法', breakIt: (r) => (r.ssoDesktopClientId = '') },
  { field: 'desktopScheme', message: '发行版本 t 的 desktopScheme 非法', breakIt: (r) => (r.desktopScheme = 'Tessaro') },
  { field: 'shareAssetsOrigin', message: '发行版本 t 的 shareAssetsOrigin 非法', breakIt: (r) => (r.shareAssetsOrigin = 'http://assets') },
]

function registryWith(record: Record<string, unknown>) {
  return { t: record as unknown as EditionRecord }
}

describe('resolveEdition', () => {
  it('resolves the shipped records with their id and label key', () => {
    for (const id of Object.keys(EDITIONS)) {
      const edition = resolveEdition(id)
      expect(edition.id).toBe(id)
      expect(edition.labelKey).toBe(`edition.${id}`)
    }
    expect(BUILD_EDITION.id).toBe('cn')
    expect(BUILD_EDITION.desktopScheme).toBe('quillmere-tessaro-universal')
    expect(BUILD_EDITION.defaultLocale).toBe('zh-CN')
    expect(BUILD_EDITION.apiBase).toBe('https://localhost:47443/v1')
    expect(BUILD_EDITION.legal.terms).toBe('https://localhost:47443/terms')
    expect(resolveEdition('global').desktopScheme).toBe('quillmere-tessaro-global')
  })

  it.each(['', undefined, 'beta', 'toString', '__proto__'])('refuses the unknown id %j, listing the known ones', (id) => {
    expect(() => resolveEdition(id)).toThrow(`未知发行版本：${id ?? ''}，合法值：cn / global`)
  })

  it.each(checks.map((check, index) => ({ ...check, index })))('fails check $index ($field) first when it and every later field are broken', ({ index, message }) => {
    const record = structuredClone(valid) as unknown as Record<string, unknown>
    for (const later of checks.slice(index)) later.breakIt(record)
    expect(() => resolveEdition('t', registryWith(record))).toThrow(message)
    // And only that field broken fails with the same message.
    const single = structuredClone(valid) as unknown as Record<string, unknown>
    checks[index].breakIt(single)
    expect(() => resolveEdition('t', registryWith(single))).toThrow(message)
  })

  it.each([
    ['1tessaro', false],
    ['tessaro-Desktop', false],
    ['tessaro_desktop', false],
    ['t', true],
    ['quillmere-tessaro-universal', true],
  ])('desktop scheme %s passes: %s', (scheme, passes) => {
    const run = () => resolveEdition('t', registryWith({ ...valid, desktopScheme: scheme }))
    if (passes) expect(run).not.toThrow()
    else expect(run).toThrow('desktopScheme 非法')
  })

  it.each([
    ['legal missing', { legal: undefined }],
    ['beian not a list', { beian: 'x' }],
    ['filing link not https', { beian: [{ text: 'n', href: 'http://x' }] }],
  ])('refuses %s', (_name, change) => {
    expect(() => resolveEdition('t', registryWith({ ...valid, ...change }))).toThrow(/的 (legal|beian) 非法$/)
  })
})

describe('editionLabel and checkEditionMatch', () => {
  let added: Array<{ title?: string; description?: string; status?: string }>

  beforeEach(() => {
    installI18n('zh-CN')
    added = []
    vi.spyOn(toastManager, 'add').mockImplementation((toast) => {
      added.push(toast)
      return 'id'
    })
  })

  it('labels known editions from the catalogue and unknown ones by their id', () => {
    expect(editionLabel('cn')).toBe('通用版')
    expect(editionLabel('global')).toBe('海外版')
    expect(editionLabel('beta')).toBe('beta')
  })

  const api = (answer: () => Promise<unknown>) => ({ system: { health: answer } })

  it('shows one error toast naming both editions when the service reports another one', async () => {
    await checkEditionMatch(
      api(async () => ({ edition: 'global', status: 'ok' })),
      BUILD_EDITION,
    )
    expect(added).toEqual([
      {
        status: 'error',
        title: '版本配置不一致',
        description: '当前客户端为「通用版」，但所连 API 报告为「海外版」，请检查部署配置。',
      },
    ])
  })

  it('shows an edition the client does not know by its raw name', async () => {
    await checkEditionMatch(
      api(async () => ({ edition: 'beta' })),
      BUILD_EDITION,
    )
    expect(added.map((t) => t.description)).toEqual(['当前客户端为「通用版」，但所连 API 报告为「beta」，请检查部署配置。'])
  })

  it.each([
    ['the same edition', async () => ({ edition: 'cn' })],
    ['no edition', async () => ({ status: 'ok' })],
    ['no answer body', async () => undefined],
    ['a failed request', async () => Promise.reject(new Error('offline'))],
  ])('stays silent for %s', async (_name, answer) => {
    await expect(checkEditionMatch(api(answer), BUILD_EDITION)).resolves.toBeUndefined()
    expect(added).toEqual([])
  })
})
