import type { BridgeEvent, InvokeArgs, InvokeOptions } from '../../src/platform'

export interface RecordedCall {
  command: string
  args: InvokeArgs | undefined
  options: InvokeOptions | undefined
}

type Handler = (args: any, options: InvokeOptions | undefined) => unknown

/**
 * A desktop bridge whose commands the test scripts one by one. Every call is recorded in
 * order, also the ones still pending; a command without a script is rejected as the
 * framework rejects an unknown name. Handlers reject by throwing (a text, as native does).
 */
export function installScriptedBridge() {
  const calls: RecordedCall[] = []
  const handlers = new Map<string, Handler>()
  const listeners = new Map<string, Map<number, (event: BridgeEvent) => void>>()
  let nextId = 1
  let listenGate: Promise<void> = Promise.resolve()

  window.__TESSARO__ = {
    invoke<T>(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
      calls.push({ command, args, options })
      const handler = handlers.get(command)
      if (!handler) return Promise.reject(`command ${command} not found`)
      try {
        return Promise.resolve(handler(args, options) as T)
      } catch (failure) {
        return Promise.reject(failure)
      }
    },
    listen<T>(event: string, handler: (event: BridgeEvent<T>) => void) {
      const id = nextId++
      return listenGate.then(() => {
        if (!listeners.has(event)) listeners.set(event, new Map())
        listeners.get(event)!.set(id, handler as (event: BridgeEvent) => void)
        return () => {
          listeners.get(event)?.delete(id)
        }
      })
    },
    convertFileSrc(path: string, protocol = 'asset') {
      return `${protocol}://localhost/${encodeURIComponent(path)}`
    },
  }

  return {
    calls,
    on(command: string, handler: Handler) {
      handlers.set(command, handler)
      return this
    },
    /** Commands in call order, optionally only the given ones. */
    commands(...only: string[]) {
      return calls.filter((call) => only.length === 0 || only.includes(call.command)).map((call) => call.command)
    },
    argsOf(command: string) {
      return calls.filter((call) => call.command === command).map((call) => call.args)
    },
    emit(event: string, payload: unknown) {
      for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload })
    },
    listenerCount(event: string) {
      return listeners.get(event)?.size ?? 0
    },
    /** Holds every new subscription until the returned function runs. */
    holdListens() {
      let release!: () => void
      listenGate = new Promise((resolve) => (release = resolve))
      return () => {
        release()
        listenGate = Promise.resolve()
      }
    },
    remove() {
      delete window.__TESSARO__
    },
  }
}

/** A promise the test settles by hand. */
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void
  let reject!: (reason: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export const flushPromises = () => new Promise((resolve) => setTimeout(resolve, 0))
