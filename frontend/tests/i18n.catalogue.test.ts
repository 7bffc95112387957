import { describe, expect, it } from 'vitest'
import { baseCompile } from '@intlify/message-compiler'
import { MESSAGES, installI18n, translate, hasMessage, SUPPORTED_LOCALES } from '../src/i18n'
import { mergeMessages } from '../src/i18n/messages/merge'

type Tree = { [key: string]: string | Tree }

function flatten(tree: Tree, prefix = ''): Map<string, string> {
  const out = new Map<string, string>()
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') out.set(key, value)
    else for (const [k, v] of flatten(value, key)) out.set(k, v)
  }
  return out
}

const catalogues = Object.fromEntries(SUPPORTED_LOCALES.map((code) => [code, flatten(MESSAGES[code] as Tree)]))
const zhKeys = [...catalogues['zh-CN'].keys()].sort()

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
}

describe('message catalogues', () => {
  it('have identical key sets in every language', () => {
    for (const code of SUPPORTED_LOCALES) expect([...catalogues[code].keys()].sort()).toEqual(zhKeys)
  })

  it('hold every namespace of the frame, locale, editions and shared controls with its keys', () => {
    const counts: Record<string, number> = {}
    for (const key of zhKeys) {
      const ns = key.split('.')[0]
      counts[ns] = (counts[ns] ?? 0) + 1
    }
    expect(counts).toMatchObject({
      edition: 4,
      locale: 3,
      common: 11,
      pagination: 6,
      legal: 3,
      toaster: 2,
      input: 3,
      window: 4,
      apiError: 28,
      home: 13,
      nav: 10,
      settings: 14,
      quota: 11,
      windowBehavior: 14,
      connection: 24,
      updater: 18,
    })
  })

  it('use the same placeholders for a key in every language', () => {
    for (const key of zhKeys) {
      for (const code of SUPPORTED_LOCALES) {
        expect(placeholders(catalogues[code].get(key)!), `${code} ${key}`).toEqual(placeholders(catalogues['zh-CN'].get(key)!))
      }
    }
  })

  it('compile every message without errors', () => {
    for (const code of SUPPORTED_LOCALES) {
      for (const [key, text] of catalogues[code]) {
        const errors: string[] = []
        baseCompile(text, { onError: (error) => errors.push(error.message) })
        expect(errors, `${code} ${key}: ${text}`).toEqual([])
      }
    }
  })

  it('render every message with its parameters filled in', () => {
    const i18n = installI18n('zh-CN')
    for (const code of SUPPORTED_LOCALES) {
      i18n.global.locale.value = code
      for (const [key, text] of catalogues[code]) {
        const params = Object.fromEntries(placeholders(text).map((name) => [name, `<${name}>`]))
        const rendered = translate(key, params)
        const expected = text.replace(/\{(\w+)\}/g, (_, name: string) => `<${name}>`)
        expect(rendered, `${code} ${key}`).toBe(expected)
      }
    }
  })

  it('fall back to Chinese for a key missing in English, and show the key when missing in both', () => {
    const i18n = installI18n('en')
    i18n.global.mergeLocaleMessage('zh-CN', { probe: { chineseOnly: '仅中文' } })
    expect(translate('probe.chineseOnly')).toBe('仅中文')
    expect(hasMessage('probe.chineseOnly')).toBe(true)
    expect(translate('probe.nowhere')).toBe('probe.nowhere')
    expect(hasMessage('probe.nowhere')).toBe(false)
    expect(translate('window.minimize')).toBe('Minimize')
  })
})

describe('area catalogues', () => {
  it('join namespaces that several areas fill, without touching the inputs', () => {
    const base = { common: { ok: '好' } }
    const files = { files: { root: '全部文件' } }
    const lists = { files: { protectedDir: '系统保护目录' } }
    expect(mergeMessages(base, files, lists)).toEqual({ common: { ok: '好' }, files: { root: '全部文件', protectedDir: '系统保护目录' } })
    expect(files).toEqual({ files: { root: '全部文件' } })
  })

  it.each([
    [{ files: { root: '全部文件' } }, { files: { root: '根目录' } }, 'files.root'],
    [{ files: { root: '全部文件' } }, { files: { root: { deeper: 'x' } } }, 'files.root'],
    [{ files: { root: { deeper: 'x' } } }, { files: 'x' }, 'files'],
  ])('refuse a key that two areas define', (first, second, key) => {
    expect(() => mergeMessages({}, first, second)).toThrow(`message key defined twice: ${key}`)
  })
})
