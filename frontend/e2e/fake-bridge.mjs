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
 *   updater?: Record<string, unknown>,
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

  /** The native updater's status record, keys in the native order. */
  const INITIAL_STATUS = { phase: 'idle', version: null, mandatory: false, progress: null, error: null, fallbackUrl: null }
  const updater = {
    status: Object.assign({}, INITIAL_STATUS, config.updater || {}),
    /** Records a check announces after "checking", in order; the last one is where it ends. */
    nextCheck: /** @type {Array<Record<string, unknown>>} */ ([{ phase: 'noUpdate' }]),
    /** When set, an installation fails with this text instead of restarting. */
    installError: /** @type {string | null} */ (null),
    /** The version whose installation restarted the program. */
    installed: /** @type {string | null} */ (null),
    /** Stores a record (the rest of the fields from the initial record) and announces it. @param {Record<string, unknown>} next */
    set(next) {
      updater.status = Object.assign({}, INITIAL_STATUS, next)
      control.emit('updater-state', Object.assign({}, updater.status))
    },
  }
  /** What the played network probes measure: a quick, healthy link unless a test says otherwise. */
  const probes = {
    rtt: { ok: true, latencyMs: 24, dnsMs: 1, tcpMs: 3, tlsMs: 9, ttfbMs: 11 },
    downloadMs: 40,
    uploadMs: 80,
  }
  const control = {
    calls,
    updater,
    probes,
    /** True once exit_application ended the (fake) program. */
    exited: false,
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

  /** The framework's rejection for a missing or ill-typed argument. @param {string} command @param {any} args @param {string} key @param {'string' | 'u64'} kind */
  function argError(command, args, key, kind) {
    const value = args && typeof args === 'object' ? args[key] : undefined
    if (value === undefined) return `invalid args \`${key}\` for command \`${command}\`: missing required key`
    if (kind === 'string' && typeof value !== 'string') return `invalid args \`${key}\` for command \`${command}\`: expected a string, got ${typeof value}`
    if (kind === 'u64' && !(Number.isInteger(value) && value >= 0)) return `invalid args \`${key}\` for command \`${command}\`: expected an unsigned 64-bit integer`
    return null
  }

  /** @param {string} command @param {any} args @param {Array<[string, 'string' | 'u64']>} keys */
  function checkArgs(command, args, keys) {
    for (const [key, kind] of keys) {
      const error = argError(command, args, key, kind)
      if (error) return Promise.reject(error)
    }
    return null
  }

  const FALLBACK_URL = (/** @type {any} */ args) => `${args.apiBase}/app/download?edition=${encodeURIComponent(args.edition)}&platform=linux-x86_64`
  const THROUGHPUT_FAILURE = { ok: false, bytes: 0, ms: 0 }
  /** @param {string} url */
  const parsesWithHost = (url) => {
    try {
      return new URL(url).host !== ''
    } catch {
      return false
    }
  }

  /**
   * The program's own commands that the fake plays with state (close preference, window,
   * updater) or, for the network probes, with the measurements in `control.probes` (the
   * page cannot make the program's own connections; its requests would also fall under
   * the page's policy, which the program's probes do not).
   * A configured answer wins over the played one. Undefined for every other command.
   * @param {string} command @param {any} args
   * @returns {Promise<unknown> | undefined}
   */
  function answerNative(command, args) {
    if (Object.prototype.hasOwnProperty.call(answers, command)) return undefined
    switch (command) {
      case 'close_preference': {
        const stored = storage?.getItem(CLOSE_ACTION_KEY) ?? null
        return Promise.resolve(stored === 'exit' || stored === 'tray' ? stored : null)
      }
      case 'set_close_preference': {
        const invalid = checkArgs(command, args, [['action', 'string']])
        if (invalid) return invalid
        if (args.action !== 'exit' && args.action !== 'tray') return Promise.reject('不支持的关闭去向')
        storage?.setItem(CLOSE_ACTION_KEY, args.action)
        return Promise.resolve(null)
      }
      case 'hide_to_tray':
        return Promise.resolve(null)
      case 'exit_application':
        // The program ends: nothing is ever answered.
        control.exited = true
        return new Promise(() => {})
      case 'update_state':
        return Promise.resolve(Object.assign({}, updater.status))
      case 'start_update_scheduler':
        return (
          checkArgs(command, args, [
            ['apiBase', 'string'],
            ['edition', 'string'],
          ]) ?? Promise.resolve(null)
        )
      case 'check_update': {
        const invalid = checkArgs(command, args, [
          ['apiBase', 'string'],
          ['edition', 'string'],
        ])
        if (invalid) return invalid
        const fallbackUrl = FALLBACK_URL(args)
        updater.set({ phase: 'checking', fallbackUrl })
        return Promise.resolve().then(() => {
          for (const step of updater.nextCheck) updater.set(Object.assign({ fallbackUrl }, step))
          return Object.assign({}, updater.status)
        })
      }
      case 'cancel_check':
        if (updater.status.phase === 'checking') updater.set({ fallbackUrl: updater.status.fallbackUrl })
        return Promise.resolve(null)
      case 'skip_update': {
        const invalid = checkArgs(command, args, [['version', 'string']])
        if (invalid) return invalid
        if (args.version !== '') updater.set({ fallbackUrl: updater.status.fallbackUrl })
        return Promise.resolve(null)
      }
      case 'install_pending_update': {
        const invalid = checkArgs(command, args, [
          ['apiBase', 'string'],
          ['edition', 'string'],
        ])
        if (invalid) return invalid
        const current = updater.status
        if (current.phase !== 'readyToInstall') return Promise.resolve(null)
        const fallbackUrl = current.fallbackUrl ?? FALLBACK_URL(args)
        updater.set({ phase: 'installing', version: current.version, mandatory: current.mandatory, fallbackUrl })
        if (updater.installError !== null) {
          const error = updater.installError
          updater.set({ phase: 'failed', version: current.version, mandatory: current.mandatory, error, fallbackUrl })
          return Promise.reject(error)
        }
        // The program restarts: nothing is answered.
        updater.installed = /** @type {string | null} */ (current.version)
        return new Promise(() => {})
      }
      case 'netprobe_rtt': {
        const invalid = checkArgs(command, args, [['url', 'string']])
        if (invalid) return invalid
        if (!parsesWithHost(args.url)) return Promise.resolve({ ok: false, latencyMs: 0, dnsMs: 0, tcpMs: 0, tlsMs: 0, ttfbMs: 0 })
        return Promise.resolve(Object.assign({}, probes.rtt))
      }
      case 'netprobe_download': {
        const invalid = checkArgs(command, args, [
          ['url', 'string'],
          ['maxBytes', 'u64'],
        ])
        if (invalid) return invalid
        if (!parsesWithHost(args.url)) return Promise.resolve(THROUGHPUT_FAILURE)
        // With maxBytes 0 the program reads no body: not ok, but the time it took.
        return Promise.resolve({ ok: args.maxBytes > 0, bytes: args.maxBytes, ms: probes.downloadMs })
      }
      case 'netprobe_upload': {
        const invalid = checkArgs(command, args, [
          ['url', 'string'],
          ['bytes', 'u64'],
        ])
        if (invalid) return invalid
        if (!parsesWithHost(args.url)) return Promise.resolve(THROUGHPUT_FAILURE)
        return Promise.resolve({ ok: true, bytes: Math.min(args.bytes, 4194304), ms: probes.uploadMs })
      }
      default:
        return undefined
    }
  }

  const fake = {
    /** @param {string} command @param {unknown} [args] @param {unknown} [options] */
    invoke(command, args, options) {
      calls.push({ command, args: args === undefined ? null : args, options: options === undefined ? null : options })
      if (Object.prototype.hasOwnProperty.call(rejections, command)) return Promise.reject(rejections[command])
      if (forward.has(command)) {
        return target
          .__TESSARO_NATIVE__(command, args === undefined ? null : args)
          .then((/** @type {any} */ answer) => ('error' in answer ? Promise.reject(answer.error) : answer.value))
      }
      if (config.native && config.native.commands.includes(command)) return nativeCall(command, args, options)
      const played = answerNative(command, /** @type {any} */ (args))
      if (played) return played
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
