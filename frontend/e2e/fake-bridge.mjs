// A stand-in for the object the desktop program injects as window.__TESSARO__.
// Self-contained on purpose: the browser tests inject it with Function.prototype.toString,
// and the unit tests import it directly.

/**
 * @typedef {{ command: string, args: unknown, options: unknown }} FakeCall
 * @typedef {{
 *   answers?: Record<string, unknown>,
 *   rejections?: Record<string, string>,
 *   shellRejection?: string,
 *   forward?: string[],
 *   native?: { binding: string, commands: string[] },
 *   mediaBase?: string,
 * }} FakeBridgeConfig
 */

/**
 * Installs the fake on `target` (a window) and returns its control object,
 * also reachable as target.__TESSARO_FAKE__.
 * @param {any} target
 * @param {FakeBridgeConfig} [config]
 */
export function installFakeBridge(target, config = {}) {
  const answers = Object.assign(
    {
      'plugin:app|version': '0.4.0',
      'plugin:window|is_decorated': true,
      'plugin:window|is_maximized': false,
      'plugin:window|minimize': null,
      'plugin:window|toggle_maximize': null,
      'plugin:window|start_dragging': null,
      'plugin:window|set_title': null,
      'plugin:notification|is_permission_granted': true,
      'plugin:notification|request_permission': 'granted',
      'plugin:notification|notify': null,
      device_id: '6f1c2b9e-2d4a-4c55-9d0e-8a7b6c5d4e3f',
      sso_cancel: null,
      register_desktop_scheme: null,
      // A fresh installation holds no unfinished uploads.
      list_pending_upload_tasks: [],
    },
    config.answers || {},
  )
  const rejections = Object.assign({}, config.rejections || {})
  // Commands answered by the test process through the binding window.__TESSARO_NATIVE__,
  // which resolves {value} or {error: rejection text}.
  const forward = new Set(config.forward || [])
  // The stored close choice lives in the page's local storage, so that it outlasts a reload
  // as the program's database does.
  const CLOSE_ACTION_KEY = '__tessaro_fake__.window_close_action'
  const storage = (() => {
    try {
      return target.localStorage
    } catch {
      return undefined
    }
  })()
  /** @type {FakeCall[]} */
  const calls = []
  /** @type {string[]} */
  const opened = []
  /** @type {Map<string, Map<number, Function>>} */
  const listeners = new Map()
  let nextId = 1

  const control = {
    calls,
    /** Addresses that reached the system-browser handler. */
    opened,
    answers,
    rejections,
    /** @param {string} command */
    callsOf(command) {
      return calls.filter((call) => call.command === command)
    },
    /** @param {string} event @param {unknown} payload */
    emit(event, payload) {
      const handlers = listeners.get(event)
      if (!handlers) return 0
      for (const [id, handler] of handlers) handler({ event, id, payload })
      return handlers.size
    },
    /** @param {string} event */
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0
    },
  }

  /** Bytes as base64, for the test process's binding. @param {ArrayBuffer | Uint8Array} value */
  function toBase64(value) {
    const bytes = value instanceof Uint8Array ? value : new Uint8Array(value)
    let text = ''
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + 0x8000)))
    return btoa(text)
  }

  /** @param {string} text */
  function fromBase64(text) {
    const binary = atob(text)
    const bytes = new Uint8Array(binary.length)
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
    return bytes.buffer
  }

  /** A command the test process answers as the program would. @param {string} command @param {any} args @param {any} options */
  async function nativeCall(command, args, options) {
    const binding = target[/** @type {any} */ (config.native).binding]
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args)
    const answer = await binding({
      command,
      ...(raw ? { body: toBase64(/** @type {any} */ (args)) } : { args: args ?? {} }),
      headers: (options && options.headers) || {},
    })
    if (answer.rejection !== undefined) throw answer.rejection
    return answer.bytes !== undefined ? fromBase64(answer.bytes) : answer.value
  }

  const fake = {
    /** @param {string} command @param {unknown} [args] @param {unknown} [options] */
    invoke(command, args, options) {
      calls.push({ command, args: args === undefined ? null : args, options: options === undefined ? null : options })
      if (Object.prototype.hasOwnProperty.call(rejections, command)) return Promise.reject(rejections[command])
      if (forward.has(command)) {
        return target.__TESSARO_NATIVE__(command, args === undefined ? null : args).then(
          (/** @type {any} */ answer) => ('error' in answer ? Promise.reject(answer.error) : answer.value),
        )
      }
      if (config.native && config.native.commands.includes(command)) return nativeCall(command, args, options)
      if (command === 'close_preference') {
        const stored = storage?.getItem(CLOSE_ACTION_KEY) ?? null
        return Promise.resolve(stored === 'exit' || stored === 'tray' ? stored : null)
      }
      if (command === 'set_close_preference') {
        const action = /** @type {any} */ (args)?.action
        if (typeof action !== 'string') return Promise.reject('invalid args `action` for command `set_close_preference`: expected a string')
        if (action !== 'exit' && action !== 'tray') return Promise.reject('不支持的关闭去向')
        storage?.setItem(CLOSE_ACTION_KEY, action)
        return Promise.resolve(null)
      }
      if (command === 'plugin:shell|open') {
        const path = /** @type {any} */ (args)?.path
        if (!/^https?:\/\//i.test(String(path))) return Promise.reject('shell open refused: not an http(s) address')
        opened.push(String(path))
        return Promise.resolve(null)
      }
      if (!Object.prototype.hasOwnProperty.call(answers, command)) return Promise.reject(`command ${command} not found`)
      return Promise.resolve(answers[command])
    },
    /** @param {string} event @param {Function} handler */
    listen(event, handler) {
      const id = nextId++
      if (!listeners.has(event)) listeners.set(event, new Map())
      listeners.get(event)?.set(id, handler)
      return Promise.resolve(() => {
        listeners.get(event)?.delete(id)
      })
    },
    /** @param {string} path @param {string} [protocol] */
    convertFileSrc(path, protocol = 'asset') {
      if (config.mediaBase && protocol === 'asset') return `${config.mediaBase}file/${encodeURIComponent(path)}`
      return `${protocol}://localhost/${encodeURIComponent(path)}`
    },
    /** The program's loopback media route, played here by the page's own server. @param {string} assetPath */
    mediaSrc(assetPath) {
      const path = String(assetPath)
      const absolute = path.startsWith('/') ? path : `/${path}`
      const origin = target.location?.origin ?? 'http://127.0.0.1'
      return `${origin}/__media__/asset${absolute.split('/').map(encodeURIComponent).join('/')}`
    },
  }

  target.__TESSARO__ = fake
  target.__TESSARO_FAKE__ = control
  return control
}
