import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import { MESSAGES, SUPPORTED_LOCALES } from '../src/i18n'
import { precompileCatalogue, type MessageTree } from '../vite-plugins/compileMessages'

// The built page carries its catalogues compiled (vite-plugins/precompiledMessages.ts); tests and the
// development server compile them at run time. Both must give the same texts.

function flatten(tree: MessageTree, prefix = ''): Array<[string, string]> {
  return Object.entries(tree).flatMap(([name, value]) => {
    const key = prefix ? `${prefix}.${name}` : name
    return typeof value === 'string' ? [[key, value] as [string, string]] : flatten(value, key)
  })
}

describe('precompiled message catalogues', () => {
  it('render every message of every language as the run-time compiled text, parameters filled in', () => {
    for (const code of SUPPORTED_LOCALES) {
      const source = MESSAGES[code] as MessageTree
      const atRunTime = createI18n({ legacy: false, locale: code, messages: { [code]: source } }).global
      const compiled = createI18n({ legacy: false, locale: code, messages: { [code]: precompileCatalogue(code, source) } }).global
      const keys = flatten(source)
      expect(keys.length).toBeGreaterThan(100)
      for (const [key, text] of keys) {
        const params = Object.fromEntries([...text.matchAll(/\{(\w+)\}/g)].map(([, name]) => [name, `<${name}:7>`]))
        expect(compiled.te(key), `${code} ${key}`).toBe(true)
        expect(compiled.t(key, params), `${code} ${key}`).toBe(atRunTime.t(key, params))
      }
    }
  })

  it('stop the build at a message that does not compile, naming it', () => {
    expect(() => precompileCatalogue('en', { files: { broken: 'size {unclosed' } })).toThrow(/en files\.broken/)
  })
})
