import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'

// The built folder becomes the program's embedded asset table: keep plain paths
// (index.html, boot-logo.svg, assets/<name>-<hash>.<ext>) and no inline script,
// because the page's policy admits scripts only by the hashes of script files.
export default defineConfig({
  plugins: [vue(), tailwindcss()],
  base: '/',
  define: {
    // Composition API only; the message compiler interprets messages (no code generation),
    // so it runs under a policy without 'unsafe-eval'.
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
