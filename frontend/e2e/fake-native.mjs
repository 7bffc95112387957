// The program's native side as far as previews need it, run in the test process: the remote
// reads and object PUT, preview copies, local reads and asset admission (with the same
// rejection texts), and a loopback media route that serves admitted files with ranges, as
// the framework does. The page reaches it through the fake bridge's `native` binding.
import { createServer } from 'node:http'
import { request as httpRequest } from 'node:http'
import { request as httpsRequest } from 'node:https'
import { randomBytes } from 'node:crypto'
import { createReadStream } from 'node:fs'
import { lstat, mkdir, mkdtemp, open, readFile, rm, stat, unlink } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { basename, dirname, join, resolve } from 'node:path'

const VALID_URL = /^https?:\/\//

/** @param {string} message */
const rejection = (message) => Object.assign(new Error(message), { rejection: message })
/** @param {number} status @param {string} message */
const apiError = (status, message) => rejection(`服务端返回错误 ${status}：${message}`)
const NETWORK = '网络请求失败，请稍后重试'
const IO = '文件读写失败'

/**
 * @param {{ ca?: Buffer, pageOrigin: () => string }} options
 */
export async function startFakeNative(options) {
  const admitted = new Set()
  const previewFolder = await mkdtemp(join(tmpdir(), 'tessaro-preview-copies-'))
  const secret = randomBytes(12).toString('hex')
  /** @type {Array<{ command: string, args: unknown }>} */
  const calls = []

  /** @param {string} method @param {string} url @param {Record<string, string>} headers @param {Buffer} [body] */
  function send(method, url, headers, body) {
    return new Promise((resolvePromise, reject) => {
      const requestFn = url.startsWith('https:') ? httpsRequest : httpRequest
      const req = requestFn(url, { method, headers, ca: options.ca }, resolvePromise)
      req.on('error', () => reject(rejection(NETWORK)))
      req.end(body)
    })
  }

  /** @param {import('node:http').IncomingMessage} response @param {number} cap */
  function readCapped(response, cap) {
    return new Promise((resolvePromise, reject) => {
      const declared = response.headers['content-length']
      if (declared !== undefined && Number(declared) > cap) {
        response.destroy()
        return reject(rejection('PREVIEW_TOO_LARGE'))
      }
      /** @type {Buffer[]} */
      const chunks = []
      let length = 0
      response.on('data', (chunk) => {
        if (length + chunk.length > cap) {
          response.destroy()
          reject(rejection('PREVIEW_TOO_LARGE'))
          return
        }
        length += chunk.length
        chunks.push(chunk)
      })
      response.on('end', () => resolvePromise(Buffer.concat(chunks)))
      response.on('error', () => reject(rejection(NETWORK)))
    })
  }

  /** @param {string} url @param {string} dest */
  async function download(url, dest) {
    const response = await send('GET', url, {})
    const status = response.statusCode ?? 0
    if (status === 401 || status === 403 || status === 410) {
      response.resume()
      throw rejection('DOWNLOAD_URL_EXPIRED')
    }
    if (status < 200 || status >= 300) {
      response.resume()
      throw apiError(status, '下载失败')
    }
    const file = await open(`${dest}.part`, 'w')
    try {
      for await (const chunk of response) await file.write(chunk)
    } finally {
      await file.close()
    }
    const { rename } = await import('node:fs/promises')
    await rename(`${dest}.part`, dest)
  }

  const handlers = {
    /** @param {{ url: string, maxBytes: number }} args */
    async read_remote_bytes({ url, maxBytes }) {
      if (!VALID_URL.test(url)) throw rejection('文件地址无效')
      const response = await send('GET', url, {})
      const status = response.statusCode ?? 0
      if (status < 200 || status >= 300) {
        response.resume()
        throw apiError(status, '读取失败')
      }
      return readCapped(response, maxBytes)
    },
    /** @param {{ url: string, start: number, end: number }} args */
    async read_remote_range({ url, start, end }) {
      if (!VALID_URL.test(url) || end < start) throw rejection('读取参数无效')
      const response = await send('GET', url, { Range: `bytes=${start}-${end}` })
      if (response.statusCode !== 206) {
        response.resume()
        throw apiError(response.statusCode ?? 0, '范围读取失败')
      }
      return readCapped(response, end - start + 1)
    },
    /** @param {Buffer} body @param {Record<string, string>} headers */
    async put_object_bytes(body, headers) {
      if (!Buffer.isBuffer(body)) throw rejection('预览对象必须以二进制传入')
      for (const name of ['x-put-url', 'x-content-type']) {
        if (typeof headers[name] !== 'string' || !/^[\x20-\x7e\t]*$/.test(headers[name])) throw rejection(`缺少请求头 ${name}`)
      }
      if (!VALID_URL.test(headers['x-put-url'])) throw rejection('预签名地址无效')
      const response = await send('PUT', headers['x-put-url'], { 'Content-Type': headers['x-content-type'], 'Content-Length': String(body.length) }, body)
      response.resume()
      const status = response.statusCode ?? 0
      if (status < 200 || status >= 300) throw apiError(status, '预览对象上传失败')
      return null
    },
    /** @param {{ url: string, fileName: string }} args */
    async download_preview_source({ url, fileName }) {
      const name = String(fileName).replace(/[^A-Za-z0-9._-]/g, '')
      if (name === '' || name.startsWith('.')) throw rejection('临时文件名无效')
      await mkdir(previewFolder, { recursive: true })
      const path = join(previewFolder, name)
      try {
        await download(url, path)
      } catch (error) {
        await unlink(`${path}.part`).catch(() => undefined)
        throw error
      }
      return path
    },
    /** @param {{ path: string }} args */
    async remove_preview_source({ path }) {
      if (resolve(dirname(path)) !== resolve(previewFolder)) throw rejection('拒绝删除临时目录外的文件')
      await unlink(path).catch((error) => {
        if (error.code !== 'ENOENT') throw rejection(IO)
      })
      return null
    },
    /** @param {{ path: string, maxBytes: number }} args */
    async read_file_bytes({ path, maxBytes }) {
      let size
      try {
        size = (await stat(path)).size
      } catch {
        throw rejection(IO)
      }
      if (size > maxBytes) throw rejection('PREVIEW_SOURCE_TOO_LARGE')
      try {
        return await readFile(path)
      } catch {
        throw rejection(IO)
      }
    },
    /** As the program answers it with `noFollow`: a link or anything but a file is refused. @param {{ path: string }} args */
    async file_info({ path }) {
      let info
      try {
        info = await lstat(path, { bigint: true })
      } catch {
        throw rejection(IO)
      }
      if (!info.isFile()) throw rejection(`不是文件：${path}`)
      const size = Number(info.size)
      const identity = [info.dev, info.ino, info.size, info.mtimeNs, info.ctimeNs].join(':')
      return { path, name: basename(path), size, mimeType: null, realPath: path, identity }
    },
    /** @param {{ path: string }} args */
    async allow_asset_read({ path }) {
      admitted.add(path)
      return null
    },
  }

  /**
   * Commands over HTTP, for browsers the tests cannot hand a binding to (the WebKitGTK runs):
   * JSON or raw bytes in; JSON, raw bytes, or a 400 answer with the rejection text out.
   * @param {import('node:http').IncomingMessage} req @param {import('node:http').ServerResponse} res @param {string} command
   */
  async function invokeOverHttp(req, res, command) {
    /** @type {Buffer[]} */
    const chunks = []
    for await (const chunk of req) chunks.push(chunk)
    const body = Buffer.concat(chunks)
    const raw = (req.headers['content-type'] ?? '').startsWith('application/octet-stream')
    const headers = /** @type {Record<string, string>} */ ({ 'x-put-url': String(req.headers['x-put-url'] ?? ''), 'x-content-type': String(req.headers['x-content-type'] ?? '') })
    for (const name of /** @type {const} */ (['x-put-url', 'x-content-type'])) if (req.headers[name] === undefined) delete headers[name]
    const answer = await api.handle(raw ? { command, body: body.toString('base64'), headers } : { command, args: body.length ? JSON.parse(body.toString()) : {}, headers })
    if (answer.rejection !== undefined) return void res.writeHead(400, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer.rejection))
    if (answer.bytes !== undefined) return void res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(Buffer.from(answer.bytes, 'base64'))
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer.value ?? null))
  }

  // The media route: admitted files only, byte ranges, CORS for the page's origin only.
  const media = createServer(async (req, res) => {
    const prefix = `/${secret}/file/`
    const url = new URL(req.url ?? '/', 'http://x')
    const origin = req.headers.origin
    if (origin === options.pageOrigin()) {
      res.setHeader('Access-Control-Allow-Origin', origin)
      res.setHeader('Vary', 'Origin')
    }
    const invokePrefix = `/${secret}/invoke/`
    if (url.pathname.startsWith(invokePrefix)) {
      if (origin !== options.pageOrigin()) return void res.writeHead(403).end()
      if (req.method === 'OPTIONS') {
        res.setHeader('Access-Control-Allow-Methods', 'POST')
        res.setHeader('Access-Control-Allow-Headers', 'Content-Type, x-put-url, x-content-type')
        return void res.writeHead(204).end()
      }
      return invokeOverHttp(req, res, decodeURIComponent(url.pathname.slice(invokePrefix.length)))
    }
    if (!url.pathname.startsWith(prefix)) return void res.writeHead(404).end()
    const path = decodeURIComponent(url.pathname.slice(prefix.length))
    if (!admitted.has(path)) return void res.writeHead(403).end()
    let size
    try {
      size = (await stat(path)).size
    } catch {
      return void res.writeHead(404).end()
    }
    const type = { mp4: 'video/mp4', m4a: 'audio/mp4', png: 'image/png', jpg: 'image/jpeg', pdf: 'application/pdf' }[path.split('.').pop() ?? ''] ?? 'application/octet-stream'
    res.setHeader('Accept-Ranges', 'bytes')
    res.setHeader('Content-Type', type)
    const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '')
    if (range) {
      const start = range[1] === '' ? Math.max(0, size - Number(range[2])) : Number(range[1])
      const end = range[1] !== '' && range[2] !== '' ? Math.min(Number(range[2]), size - 1) : size - 1
      if (start > end || start >= size) {
        res.writeHead(416, { 'Content-Range': `bytes */${size}` }).end()
        return
      }
      res.writeHead(206, { 'Content-Range': `bytes ${start}-${end}/${size}`, 'Content-Length': String(end - start + 1) })
      createReadStream(path, { start, end }).pipe(res)
      return
    }
    res.writeHead(200, { 'Content-Length': String(size) })
    createReadStream(path).pipe(res)
  })
  await new Promise((done) => media.listen(0, '127.0.0.1', () => done(undefined)))
  const address = /** @type {import('node:net').AddressInfo} */ (media.address())
  const mediaOrigin = `http://127.0.0.1:${address.port}`

  const api = {
    mediaOrigin,
    /** What convertFileSrc answers: the media route's address of a path. */
    mediaBase: `${mediaOrigin}/${secret}/`,
    calls,
    previewFolder,
    commands: Object.keys(handlers),
    /**
     * The binding the fake bridge calls. Bytes travel as base64 both ways.
     * @param {{ command: string, args?: unknown, body?: string, headers?: Record<string, string> }} call
     */
    async handle(call) {
      const handler = handlers[/** @type {keyof typeof handlers} */ (call.command)]
      calls.push({ command: call.command, args: call.body !== undefined ? { bytes: Buffer.from(call.body, 'base64').length, headers: call.headers } : call.args })
      try {
        const result =
          call.body !== undefined
            ? await /** @type {any} */ (handlers.put_object_bytes)(Buffer.from(call.body, 'base64'), call.headers ?? {})
            : await /** @type {any} */ (handler)(call.args ?? {}, call.headers ?? {})
        if (Buffer.isBuffer(result)) return { bytes: result.toString('base64') }
        return { value: result }
      } catch (error) {
        return { rejection: /** @type {any} */ (error).rejection ?? String(error) }
      }
    },
    /** Where the WebKitGTK runs send commands. */
    invokeBase: `${mediaOrigin}/${secret}/invoke/`,
    async close() {
      media.closeAllConnections()
      await new Promise((done) => media.close(() => done(undefined)))
      await rm(previewFolder, { recursive: true, force: true })
    },
  }
  return api
}
