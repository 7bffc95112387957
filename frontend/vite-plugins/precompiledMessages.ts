import { fileURLToPath } from 'node:url'
import { runnerImport, type Plugin } from 'vite'
import { precompileCatalogue, type MessageTree } from './compileMessages'

/**
 * Build only: each catalogue module (a default export of texts, keyed by its language) is
 * replaced by its compiled form, and `vue-i18n` by its runtime build without the compiler.
 */
export function precompiledMessages(catalogues: Record<string, URL>): Plugin {
  const byFile = new Map(Object.entries(catalogues).map(([locale, url]) => [fileURLToPath(url), locale]))
  return {
    name: 'tessaro-precompiled-messages',
    apply: 'build',
    config: () => ({
      resolve: { alias: [{ find: /^vue-i18n$/, replacement: 'vue-i18n/dist/vue-i18n.runtime.esm-bundler.js' }] },
      define: { __INTLIFY_DROP_MESSAGE_COMPILER__: 'true' },
    }),
    async load(id) {
      const locale = byFile.get(id)
      if (!locale) return null
      const { module } = await runnerImport<{ default: MessageTree }>(id, { configFile: false, logLevel: 'silent' })
      return `export default ${JSON.stringify(precompileCatalogue(locale, module.default))}\n`
    },
  }
}
