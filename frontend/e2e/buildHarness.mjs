// Builds the preview test page (e2e/preview-harness) with the front end's own build settings.
import { build } from 'vite'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
export const HARNESS_DIST = join(root, 'e2e', '.preview-dist')
export const HARNESS_PATH = '/e2e/preview-harness/index.html'

export async function buildPreviewHarness() {
  await build({
    root,
    configFile: join(root, 'vite.config.ts'),
    logLevel: 'warn',
    build: {
      outDir: HARNESS_DIST,
      emptyOutDir: true,
      manifest: true,
      rollupOptions: { input: join(root, 'e2e', 'preview-harness', 'index.html') },
    },
  })
  return HARNESS_DIST
}
