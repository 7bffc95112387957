import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { readFileSync } from 'node:fs'
import type { Plugin } from 'vite'
import { precompiledMessages } from './vite-plugins/precompiledMessages'

/**
 * The PDF renderer decodes JPEG 2000 without WebAssembly (the page's policy forbids it) through a
 * script it imports by a fixed file name from its `wasmUrl` folder: ship that script there.
 */
function pdfjsFallbacks(): Plugin {
  return {
    name: 'tessaro-pdfjs-fallbacks',
    apply: 'build',
    generateBundle(_options, bundle) {
      // Only a build that holds the PDF renderer needs them.
      const renders = Object.values(bundle).some((output) => output.type === 'chunk' && Object.keys(output.modules).some((id) => id.includes('/pdfjs-dist/')))
      if (!renders) return
      const source = readFileSync(new URL('./node_modules/pdfjs-dist/wasm/openjpeg_nowasm_fallback.js', import.meta.url))
      this.emitFile({ type: 'asset', fileName: 'assets/pdfjs/openjpeg_nowasm_fallback.js', source })
    },
  }
}

// The built folder becomes the program's embedded asset table: keep plain paths
// (index.html, boot-logo.svg, assets/<name>-<hash>.<ext>) and no inline script,
// because the page's policy admits scripts only by the hashes of script files.
export default defineConfig({
  plugins: [
    // media-chrome's player controls are custom elements, not Vue components.
    vue({ template: { compilerOptions: { isCustomElement: (tag) => tag.startsWith('media-') } } }),
    tailwindcss(),
    pdfjsFallbacks(),
    precompiledMessages({
      'zh-CN': new URL('./src/i18n/messages/zh-CN.ts', import.meta.url),
      en: new URL('./src/i18n/messages/en.ts', import.meta.url),
    }),
  ],
  base: '/',
  define: {
    // Composition API only. The built page gets its messages compiled (precompiledMessages drops
    // the compiler there); tests and the development server compile them as they are used, by
    // interpreting them (no code generation), so they run under a policy without 'unsafe-eval'.
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_DROP_MESSAGE_COMPILER__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    target: 'es2022',
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    // A page component is compiled on its first lazy import, which takes seconds while every
    // worker is busy (two cores in CI): tests that open a route get room for that.
    testTimeout: 15_000,
  },
})
