// Serves the built front end the way the desktop program does: every file of dist/ under
// its path, unknown paths answered with the single page, and the page's security policy
// as a response header with a script directive made of 'self' and the hashes of the
// script files.
import { createServer } from 'node:http'
import { createHash } from 'node:crypto'
import { readdir, readFile, stat } from 'node:fs/promises'
import { extname, join, relative, sep } from 'node:path'

/** The page's content security policy, as the program's configuration holds it. */
export const PAGE_POLICY =
  "default-src 'self'; img-src 'self' asset: http://asset.localhost data: https:; media-src 'self' asset: http://asset.localhost https:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:3201 http://localhost:3201 ws://127.0.0.1:3201 ws://localhost:3201 http://127.0.0.1:3211 http://localhost:3211 ws://127.0.0.1:3211 ws://localhost:3211 https://* wss://*"

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.mp4': 'video/mp4',
}

/** Where the fake bridge's `mediaSrc` points: "/__media__/asset" + the asset's path. */
const MEDIA_PREFIX = '/__media__/asset/'

/** @param {string} dir @returns {Promise<string[]>} */
async function listFiles(dir) {
  const out = []
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) out.push(...(await listFiles(path)))
    else out.push(path)
  }
  return out
}

/**
 * The policy's "https://*" and "wss://*" admit only the default port, so a service on a
 * development port (the stand-in's https://localhost:47443) needs its origin added to
 * connect-src, as the development build of the program does.
 * @param {string} policy @param {string[]} serviceOrigins
 */
export function withServiceOrigins(policy, serviceOrigins) {
  const extra = serviceOrigins.flatMap((origin) => [origin, origin.replace(/^https:/, 'wss:')])
  return policy.replace(/(connect-src [^;]*)/, `$1 ${extra.join(' ')}`)
}

/**
 * The media route's origin joins img-src and media-src, as the program adds its loopback media
 * route when it serves the page.
 * @param {string} policy @param {string[]} mediaOrigins
 */
export function withMediaOrigins(policy, mediaOrigins) {
  if (mediaOrigins.length === 0) return policy
  return policy.replace(/(img-src [^;]*)/, `$1 ${mediaOrigins.join(' ')}`).replace(/(media-src [^;]*)/, `$1 ${mediaOrigins.join(' ')}`)
}

/**
 * @param {string} root
 * @param {{ serviceOrigins?: string[], mediaOrigins?: string[], extraScripts?: Record<string, string> }} [options]
 *   extraScripts: files served only to tests, path → source
 */
export async function startPageServer(root, options = {}) {
  const extraScripts = options.extraScripts ?? {}
  /** @type {Map<string, Buffer>} */
  const assets = new Map()
  for (const file of await listFiles(root)) {
    assets.set('/' + relative(root, file).split(sep).join('/'), await readFile(file))
  }
  for (const [path, source] of Object.entries(extraScripts)) assets.set(path, Buffer.from(source))
  const hashes = [...assets].filter(([key]) => key.endsWith('.js') || key.endsWith('.mjs')).map(([, bytes]) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`)
  const policy = `${withMediaOrigins(withServiceOrigins(PAGE_POLICY, options.serviceOrigins ?? []), options.mediaOrigins ?? [])}; script-src 'self' ${hashes.join(' ')}`

  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    // The program's loopback media route: embedded video and audio only, never the page.
    if (path.startsWith(MEDIA_PREFIX)) {
      const media = assets.get(path.slice(MEDIA_PREFIX.length - 1))
      const type = MIME[/** @type {keyof typeof MIME} */ (extname(path))] ?? ''
      if (!media || !/^(video|audio)\//.test(type)) {
        res.writeHead(404)
        res.end()
        return
      }
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' })
      res.end(media)
      return
    }
    const key = path === '/' ? '/index.html' : assets.has(path) ? path : '/index.html'
    const bytes = assets.get(key)
    if (!bytes) {
      res.writeHead(404)
      res.end()
      return
    }
    /** @type {Record<string, string>} */
    const headers = { 'Content-Type': MIME[/** @type {keyof typeof MIME} */ (extname(key))] ?? 'application/octet-stream', 'Cache-Control': 'no-store' }
    // A worker does not inherit the page's policy: script answers carry it too, as in the program.
    if (key.endsWith('.html') || key.endsWith('.js') || key.endsWith('.mjs')) headers['Content-Security-Policy'] = policy
    res.writeHead(200, headers)
    res.end(bytes)
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)))
  const address = /** @type {import('node:net').AddressInfo} */ (server.address())
  return {
    origin: `http://127.0.0.1:${address.port}`,
    policy,
    close: () => new Promise((resolve) => server.close(() => resolve(undefined))),
  }
}

/** @param {string} root */
export async function assertBuilt(root) {
  try {
    await stat(join(root, 'index.html'))
  } catch {
    throw new Error(`no built front end in ${root}: run "npm run build" first`)
  }
}
