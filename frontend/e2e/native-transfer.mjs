// Node stand-ins for the desktop program's transfer commands, for browser tests of the
// upload engine: the page's bridge forwards these commands here, and part uploads really
// PUT the file's bytes to the stand-in service's presigned addresses. Names, arguments,
// answers and rejection texts are the program's own.
import { createHash } from 'node:crypto'
import { open, stat } from 'node:fs/promises'
import { basename } from 'node:path'
import { request as httpsRequest } from 'node:https'
import { request as httpRequest } from 'node:http'

const CANCELLED = '上传已取消'
const IO_FAILED = '文件读写失败'
const NO_ETAG = '对象存储未返回 ETag（请检查 R2 桶 CORS 是否 exposeHeaders: ETag）'
const READ_CHUNK = 1024 * 1024

const MIME = {
  txt: 'text/plain', log: 'text/plain', md: 'text/plain', csv: 'text/csv', htm: 'text/html', html: 'text/html',
  json: 'application/json', pdf: 'application/pdf', png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg',
  gif: 'image/gif', tif: 'image/tiff', tiff: 'image/tiff', bmp: 'image/bmp', ico: 'image/x-icon',
  svg: 'image/svg+xml', webp: 'image/webp', avif: 'image/avif', mp4: 'video/mp4', mov: 'video/quicktime',
  mkv: 'video/x-matroska', m4v: 'video/x-m4v', avi: 'video/x-msvideo', wmv: 'video/x-ms-wmv',
  mpg: 'video/mpeg', mpeg: 'video/mpeg', '3gp': 'video/3gpp', flv: 'video/x-flv', webm: 'video/webm',
  mp3: 'audio/mpeg', zip: 'application/zip', gz: 'application/gzip', tgz: 'application/gzip',
  rar: 'application/vnd.rar', '7z': 'application/x-7z-compressed',
}

/** @param {string} path */
function mimeType(path) {
  const name = basename(path)
  const dot = name.lastIndexOf('.')
  if (dot <= 0 || name === '..') return null
  const ext = name.slice(dot + 1).replace(/[A-Z]/g, (c) => c.toLowerCase())
  return Object.prototype.hasOwnProperty.call(MIME, ext) ? MIME[/** @type {keyof typeof MIME} */ (ext)] : null
}

/** A cancel flag per transfer key; a finish removes the key (running part uploads ignore that). */
function createRegistry() {
  /** @type {Map<string, { cancelled: boolean, waiters: Set<() => void> }>} */
  const keys = new Map()
  const entry = (/** @type {string} */ key) => {
    let found = keys.get(key)
    if (!found) {
      found = { cancelled: false, waiters: new Set() }
      keys.set(key, found)
    }
    return found
  }
  return {
    keys,
    subscribe: entry,
    /** @param {string} key */
    cancel(key) {
      const found = entry(key)
      found.cancelled = true
      for (const wake of found.waiters) wake()
    },
    /** @param {string} key */
    finish(key) {
      keys.delete(key)
    },
    /** @param {string} prefix @param {string} key */
    finishUpload(prefix, key) {
      for (const name of [...keys.keys()]) if (name.startsWith(prefix)) keys.delete(name)
      keys.delete(key)
    },
  }
}

/** @param {unknown} error */
function networkKind(error) {
  const text = String(/** @type {any} */ (error)?.code ?? '') + ' ' + String(/** @type {any} */ (error)?.message ?? error)
  if (/ETIMEDOUT|timed? ?out/i.test(text)) return 'timeout'
  if (/certificate|CERT|SSL|TLS/i.test(text)) return 'tls'
  if (/ECONNRESET|EPIPE|reset|closed|socket hang up/i.test(text)) return 'reset'
  return 'connect'
}

/**
 * @param {{ ca: Buffer }} options
 */
export function createNativeTransfer(options) {
  const registry = createRegistry()
  /** @type {Array<{ command: string, args: any, at: number }>} */
  const log = []
  /** @type {Map<string, any>} */
  const uploadTasks = new Map()

  /** @param {string} path @param {string} taskId */
  async function hashFile(path, taskId) {
    const task = registry.subscribe(taskId)
    let handle
    try {
      handle = await open(path, 'r')
    } catch {
      throw IO_FAILED
    }
    try {
      const hash = createHash('sha256')
      const buffer = Buffer.alloc(READ_CHUNK)
      for (;;) {
        if (task.cancelled) throw CANCELLED
        let bytesRead
        try {
          ;({ bytesRead } = await handle.read(buffer, 0, READ_CHUNK, null))
        } catch {
          throw IO_FAILED
        }
        if (bytesRead === 0) break
        hash.update(buffer.subarray(0, bytesRead))
      }
      return hash.digest('hex')
    } finally {
      await handle.close()
    }
  }

  /** @param {{ path: string, url: string, start: number, end: number, taskId: string, attemptId: string }} a */
  async function putPart(a) {
    const task = registry.subscribe(a.taskId)
    const attempt = registry.subscribe(`upload-part:${a.taskId}:${a.attemptId}`)
    if (task.cancelled || attempt.cancelled) throw CANCELLED
    if (!(a.end >= a.start)) throw '分片范围无效'
    const length = a.end - a.start
    const body = Buffer.alloc(length)
    try {
      const handle = await open(a.path, 'r')
      try {
        const { bytesRead } = await handle.read(body, 0, length, a.start)
        if (bytesRead < length) throw new Error('short')
      } finally {
        await handle.close()
      }
    } catch {
      throw IO_FAILED
    }
    if (task.cancelled || attempt.cancelled) throw CANCELLED

    return new Promise((resolve, reject) => {
      const url = new URL(a.url)
      const send = url.protocol === 'https:' ? httpsRequest : httpRequest
      const req = send(url, { method: 'PUT', ca: options.ca, headers: { 'Content-Length': String(length) } }, (res) => {
        res.resume()
        done()
        const status = res.statusCode ?? 0
        if (status < 200 || status > 299) return reject(`UPLOAD_PART_FAILED:${status}:分片上传失败`)
        const etag = res.headers.etag
        if (typeof etag !== 'string' || !/^[\x20-\x7e\t]*$/.test(etag)) return reject(NO_ETAG)
        resolve(etag)
      })
      const onCancel = () => {
        done()
        req.destroy()
        reject(CANCELLED)
      }
      const done = () => {
        task.waiters.delete(onCancel)
        attempt.waiters.delete(onCancel)
      }
      task.waiters.add(onCancel)
      attempt.waiters.add(onCancel)
      req.on('error', (error) => {
        done()
        reject(`UPLOAD_NETWORK:${networkKind(error)}:网络请求失败，请稍后重试`)
      })
      req.end(body)
    })
  }

  /** @param {string} path */
  async function fileInfo(path) {
    let info
    try {
      info = await stat(path)
    } catch {
      throw IO_FAILED
    }
    if (!info.isFile()) throw `不是文件：${path}`
    return { path, name: basename(path), size: info.size, mimeType: mimeType(path) }
  }

  /** @type {Record<string, (args: any) => Promise<unknown> | unknown>} */
  const commands = {
    hash_file: (a) => hashFile(a.path, a.taskId),
    put_part: (a) => putPart(a),
    cancel_upload: (a) => registry.cancel(a.taskId) ?? null,
    cancel_upload_attempt: (a) => registry.cancel(`upload-part:${a.taskId}:${a.attemptId}`) ?? null,
    finish_upload_part: (a) => registry.finish(`upload-part:${a.taskId}:${a.attemptId}`) ?? null,
    finish_upload: (a) => registry.finishUpload(`upload-part:${a.taskId}:`, a.taskId) ?? null,
    file_info: (a) => fileInfo(a.path),
    register_upload_task: (a) => {
      uploadTasks.set(a.taskId, { ...a, state: 'pending' })
      return null
    },
    settle_upload_task: (a) => {
      if (a.outcome === 'failed') uploadTasks.set(a.taskId, { ...uploadTasks.get(a.taskId), state: 'failed' })
      else uploadTasks.delete(a.taskId)
      return null
    },
  }

  return {
    names: Object.keys(commands),
    log,
    registry,
    uploadTasks,
    /**
     * Runs one command; answers {value} or {error} with the rejection text, because a
     * binding cannot reject with a plain text.
     * @param {string} command @param {any} args
     */
    async invoke(command, args) {
      log.push({ command, args, at: Date.now() })
      const run = commands[command]
      if (!run) return { error: `command ${command} not found` }
      try {
        return { value: (await run(args)) ?? null }
      } catch (failure) {
        return { error: typeof failure === 'string' ? failure : String(failure) }
      }
    },
  }
}
