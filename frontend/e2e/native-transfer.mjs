// Node stand-ins for the desktop program's transfer commands, for browser tests of the
// upload engine: the page's bridge forwards these commands here, and part uploads really
// PUT the file's bytes to the stand-in service's presigned addresses. Names, arguments,
// answers and rejection texts are the program's own.
import { createHash } from 'node:crypto'
import { lstat, open, opendir, realpath, rename, rm, stat } from 'node:fs/promises'
import { basename, join } from 'node:path'
import { request as httpsRequest } from 'node:https'
import { request as httpRequest } from 'node:http'

const CANCELLED = '上传已取消'
const IO_FAILED = '文件读写失败'
/** @param {string} path */
const SOURCE_LINK = (path) => `UPLOAD_SOURCE_LINK:所选文件或其所在文件夹已被替换为链接，未读取：${path}`
/** @param {string} path */
const SOURCE_CHANGED = (path) => `UPLOAD_SOURCE_CHANGED:本地文件已变化：${path}`

/**
 * A file's identity as the program gives it: device, inode, size, modification and change times.
 * @param {import('node:fs').BigIntStats} st
 */
function sourceIdentity(st) {
  const time = (/** @type {bigint} */ ns) => `${ns / 1_000_000_000n}.${String(ns % 1_000_000_000n).padStart(9, '0')}`
  return `${st.dev}:${st.ino}:${st.size}:${time(st.mtimeNs)}:${time(st.ctimeNs)}`
}

/**
 * Opens a chosen file as the program does: never through a link at its name, and only a regular file.
 * @param {string} path
 */
async function openSource(path) {
  let info
  try {
    info = await lstat(path)
  } catch {
    throw IO_FAILED
  }
  if (info.isSymbolicLink()) throw SOURCE_LINK(path)
  if (!info.isFile()) throw `UPLOAD_SOURCE_NOT_FILE:不是文件：${path}`
  try {
    return await open(path, 'r')
  } catch {
    throw IO_FAILED
  }
}
const NO_ETAG = '对象存储未返回 ETag（请检查 R2 桶 CORS 是否 exposeHeaders: ETag）'
const READ_CHUNK = 1024 * 1024
const NETWORK_FAILED = '网络请求失败，请稍后重试'
const DOWNLOAD_CANCELLED = 'DOWNLOAD_CANCELLED'
const DOWNLOAD_URL_EXPIRED = 'DOWNLOAD_URL_EXPIRED'
const PROGRESS_INTERVAL_MS = 200

const MIME = {
  txt: 'text/plain',
  log: 'text/plain',
  md: 'text/plain',
  csv: 'text/csv',
  htm: 'text/html',
  html: 'text/html',
  json: 'application/json',
  pdf: 'application/pdf',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  tif: 'image/tiff',
  tiff: 'image/tiff',
  bmp: 'image/bmp',
  ico: 'image/x-icon',
  svg: 'image/svg+xml',
  webp: 'image/webp',
  avif: 'image/avif',
  mp4: 'video/mp4',
  mov: 'video/quicktime',
  mkv: 'video/x-matroska',
  m4v: 'video/x-m4v',
  avi: 'video/x-msvideo',
  wmv: 'video/x-ms-wmv',
  mpg: 'video/mpeg',
  mpeg: 'video/mpeg',
  '3gp': 'video/3gpp',
  flv: 'video/x-flv',
  webm: 'video/webm',
  mp3: 'audio/mpeg',
  zip: 'application/zip',
  gz: 'application/gzip',
  tgz: 'application/gzip',
  rar: 'application/vnd.rar',
  '7z': 'application/x-7z-compressed',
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
    /** Removes a key and wakes what waits on it: a download ends as cancelled. @param {string} key */
    close(key) {
      const found = keys.get(key)
      keys.delete(key)
      if (found) for (const wake of found.waiters) wake()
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
 * The program's `upload_tasks` table: a new task id is a pending row, registering it again
 * keeps its first creation time; "failed" (exactly) marks it, any other outcome deletes it.
 */
function createUploadTaskTable() {
  /** @type {Map<string, { taskId: string, localPath: string, parentId: string | null, clientRequestId: string, sessionId: string | null, sourceIdentity: string | null, state: string, createdAt: number, seq: number }>} */
  const rows = new Map()
  let seq = 0
  return {
    rows,
    /** @param {{ taskId: string, localPath: string, parentId?: string | null, clientRequestId: string, sessionId?: string, sourceIdentity?: string }} a */
    register(a) {
      const known = rows.get(a.taskId)
      rows.set(a.taskId, {
        taskId: a.taskId,
        localPath: a.localPath,
        parentId: a.parentId ?? null,
        clientRequestId: a.clientRequestId,
        sessionId: a.sessionId ?? null,
        sourceIdentity: a.sourceIdentity ?? null,
        state: 'pending',
        createdAt: known?.createdAt ?? Math.floor(Date.now() / 1000),
        seq: known?.seq ?? ++seq,
      })
    },
    /** @param {{ taskId: string, outcome: string }} a */
    settle(a) {
      const row = rows.get(a.taskId)
      if (a.outcome === 'failed') {
        if (row) row.state = 'failed'
      } else {
        rows.delete(a.taskId)
      }
    },
    pending() {
      return [...rows.values()]
        .filter((row) => row.state === 'pending')
        .sort((a, b) => a.createdAt - b.createdAt || a.seq - b.seq)
        .map(({ taskId, localPath, parentId, clientRequestId, sessionId, sourceIdentity }) => ({ taskId, localPath, parentId, clientRequestId, sessionId, sourceIdentity }))
    },
  }
}

/**
 * Scans chosen files and folders as the program does: folders depth first, each listed before
 * what it holds; symbolic links and other non-regular entries skipped.
 * @param {string[]} paths
 */
async function scanPaths(paths) {
  /** @type {Array<{ path: string, name: string, size: number, mimeType: string | null, relativePath: string[], realPath: string }>} */
  const files = []
  /** @type {string[][]} */
  const directories = []
  // The real path: the chosen item's links resolved when it was chosen, the names below it joined.
  /** @param {string} path @param {string[]} relativePath @param {string} real */
  const fileEntry = async (path, relativePath, real) => {
    const info = await stat(path)
    files.push({ path, name: relativePath[relativePath.length - 1], size: info.size, mimeType: mimeType(path), relativePath, realPath: real })
  }
  /** @param {string} path @param {string[]} relativePath @param {string} real */
  const directory = async (path, relativePath, real) => {
    directories.push(relativePath)
    for await (const entry of await opendir(path)) {
      const child = join(path, entry.name)
      if (entry.isDirectory()) await directory(child, [...relativePath, entry.name], join(real, entry.name))
      else if (entry.isFile()) await fileEntry(child, [...relativePath, entry.name], join(real, entry.name))
    }
  }
  try {
    for (const path of paths) {
      const name = basename(path)
      if (!name) throw '文件或目录名无法解析'
      const info = await lstat(path)
      if (info.isDirectory()) await directory(path, [name], await realpath(path))
      else if (info.isFile()) await fileEntry(path, [name], await realpath(path))
    }
  } catch (failure) {
    throw typeof failure === 'string' ? failure : IO_FAILED
  }
  return { files, directories }
}

/**
 * @param {{ ca: Buffer, emit?: (event: string, payload: unknown) => void }} options
 *   emit: delivers a native event to the page
 */
export function createNativeTransfer(options) {
  const registry = createRegistry()
  /** @type {Array<{ command: string, args: any, at: number, outcome?: { value: unknown } | { error: string } }>} */
  const log = []
  const uploadTasks = createUploadTaskTable()
  const emit = options.emit ?? (() => {})

  /**
   * The program's download to file: a ".part" file beside the destination, resumed with a
   * range, renamed when complete; progress at most every 200 ms and always at the total.
   * @param {{ url: string, dest: string, taskId: string }} a
   */
  async function downloadFile(a) {
    const task = registry.subscribe(a.taskId)
    const partial = `${a.dest}.part`
    let lastEmit = Date.now()
    /** @param {number} downloaded @param {number | null} total */
    const progress = (downloaded, total) => {
      const now = Date.now()
      if (now - lastEmit < PROGRESS_INTERVAL_MS && downloaded !== (total ?? 0)) return
      lastEmit = now
      emit('download-progress', { taskId: a.taskId, downloaded, total })
    }
    if (task.cancelled || !registry.keys.has(a.taskId)) {
      await rm(partial, { force: true })
      throw DOWNLOAD_CANCELLED
    }
    for (let restarts = 0; ; restarts++) {
      const offset = await stat(partial).then(
        (info) => info.size,
        () => 0,
      )
      const response = await get(a.url, offset > 0 ? { range: `bytes=${offset}-` } : {})
      const status = response.statusCode ?? 0
      if (status === 416) {
        response.resume()
        if (offset === 0 || restarts > 0) throw '服务端返回错误 416：下载失败'
        await rm(partial, { force: true })
        continue
      }
      if (status === 401 || status === 403 || status === 410) {
        response.resume()
        throw DOWNLOAD_URL_EXPIRED
      }
      if (status < 200 || status > 299) {
        response.resume()
        throw `服务端返回错误 ${status}：下载失败`
      }
      const start = status === 206 ? offset : 0
      const length = response.headers['content-length']
      const total = length !== undefined && /^[0-9]+$/.test(length) ? start + Number(length) : null
      progress(start, total)
      let file
      try {
        file = await open(partial, status === 206 ? 'r+' : 'w')
      } catch {
        response.destroy()
        throw IO_FAILED
      }
      let downloaded = start
      let outcome = null
      try {
        outcome = await new Promise((resolve) => {
          const cancel = () => {
            // Settled first: destroying the answer reports its own abort at once.
            resolve(DOWNLOAD_CANCELLED)
            response.destroy()
          }
          task.waiters.add(cancel)
          if (task.cancelled || !registry.keys.has(a.taskId)) cancel()
          let writing = Promise.resolve()
          response.on('data', (chunk) => {
            response.pause()
            writing = writing
              .then(() => file.write(chunk, 0, chunk.length, downloaded))
              .then(
                () => {
                  downloaded += chunk.length
                  progress(downloaded, total)
                  response.resume()
                },
                () => {
                  response.destroy()
                  resolve(IO_FAILED)
                },
              )
          })
          response.on('end', () => writing.then(() => resolve(null)))
          response.on('error', () => resolve(NETWORK_FAILED))
          response.on('aborted', () => resolve(NETWORK_FAILED))
          response.on('close', () => {
            if (!response.complete) resolve(NETWORK_FAILED)
          })
        }).finally(() => {
          for (const waiter of [...task.waiters]) task.waiters.delete(waiter)
        })
      } finally {
        await file.close()
      }
      if (outcome === DOWNLOAD_CANCELLED) {
        await rm(partial, { force: true })
        throw DOWNLOAD_CANCELLED
      }
      if (outcome) throw outcome
      try {
        await rename(partial, a.dest)
      } catch {
        throw IO_FAILED
      }
      return null
    }
  }

  /**
   * A GET with the stand-in's CA; a failure to get an answer is the network text.
   * @param {string} url @param {Record<string, string>} headers
   * @returns {Promise<import('node:http').IncomingMessage>}
   */
  function get(url, headers) {
    return new Promise((resolve, reject) => {
      const target = new URL(url)
      const send = target.protocol === 'https:' ? httpsRequest : httpRequest
      send(target, { method: 'GET', ca: options.ca, headers }, resolve)
        .on('error', () => reject(NETWORK_FAILED))
        .end()
    })
  }

  /**
   * The digest; with `snapshot`, of the file as it is now, opened without following a link, with the
   * size and identity of the very bytes hashed.
   * @param {string} path @param {string} taskId @param {boolean} [snapshot]
   */
  async function hashFile(path, taskId, snapshot = false) {
    const task = registry.subscribe(taskId)
    let handle
    if (snapshot) handle = await openSource(path)
    else {
      try {
        handle = await open(path, 'r')
      } catch {
        throw IO_FAILED
      }
    }
    try {
      const before = snapshot ? await handle.stat({ bigint: true }) : null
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
      const sha256 = hash.digest('hex')
      if (!before) return sha256
      const identity = sourceIdentity(before)
      if (sourceIdentity(await handle.stat({ bigint: true })) !== identity) throw SOURCE_CHANGED(path)
      return { sha256, size: Number(before.size), identity }
    } finally {
      await handle.close()
    }
  }

  /** @param {{ path: string, url: string, start: number, end: number, taskId: string, attemptId: string, identity?: string }} a */
  async function putPart(a) {
    const task = registry.subscribe(a.taskId)
    const attempt = registry.subscribe(`upload-part:${a.taskId}:${a.attemptId}`)
    if (task.cancelled || attempt.cancelled) throw CANCELLED
    if (!(a.end >= a.start)) throw '分片范围无效'
    const length = a.end - a.start
    const body = Buffer.alloc(length)
    // With an identity, the part is read only from the file that was hashed.
    const handle = a.identity ? await openSource(a.path) : await open(a.path, 'r').catch(() => Promise.reject(IO_FAILED))
    if (a.identity && sourceIdentity(await handle.stat({ bigint: true })) !== a.identity) {
      await handle.close()
      throw SOURCE_CHANGED(a.path)
    }
    try {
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

  /** @param {string} path @param {boolean} [noFollow] */
  async function fileInfo(path, noFollow = false) {
    if (noFollow) {
      const handle = await openSource(path)
      try {
        const info = await handle.stat({ bigint: true })
        return { path, name: basename(path), size: Number(info.size), mimeType: mimeType(path), realPath: path, identity: sourceIdentity(info) }
      } finally {
        await handle.close()
      }
    }
    let info
    try {
      info = await stat(path, { bigint: true })
    } catch {
      throw IO_FAILED
    }
    if (!info.isFile()) throw `不是文件：${path}`
    return { path, name: basename(path), size: Number(info.size), mimeType: mimeType(path), realPath: await realpath(path), identity: sourceIdentity(info) }
  }

  /** @type {Record<string, (args: any) => Promise<unknown> | unknown>} */
  const commands = {
    hash_file: (a) => hashFile(a.path, a.taskId, a.snapshot === true),
    put_part: (a) => putPart(a),
    cancel_upload: (a) => registry.cancel(a.taskId) ?? null,
    cancel_upload_attempt: (a) => registry.cancel(`upload-part:${a.taskId}:${a.attemptId}`) ?? null,
    finish_upload_part: (a) => registry.finish(`upload-part:${a.taskId}:${a.attemptId}`) ?? null,
    finish_upload: (a) => registry.finishUpload(`upload-part:${a.taskId}:`, a.taskId) ?? null,
    file_info: (a) => fileInfo(a.path, a.noFollow === true),
    scan_upload_paths: (a) => scanPaths(a.paths),
    register_upload_task: (a) => uploadTasks.register(a) ?? null,
    settle_upload_task: (a) => uploadTasks.settle(a) ?? null,
    list_pending_upload_tasks: () => uploadTasks.pending(),
    download_file: (a) => downloadFile(a),
    cancel_download: (a) => registry.cancel(a.taskId) ?? null,
    finish_download: (a) => registry.close(a.taskId) ?? null,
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
      /** @type {{ command: string, args: any, at: number, outcome?: { value: unknown } | { error: string } }} */
      const entry = { command, args, at: Date.now() }
      log.push(entry)
      const run = commands[command]
      if (!run) return (entry.outcome = { error: `command ${command} not found` })
      try {
        entry.outcome = { value: (await run(args)) ?? null }
      } catch (failure) {
        entry.outcome = { error: typeof failure === 'string' ? failure : String(failure) }
      }
      return entry.outcome
    },
  }
}
