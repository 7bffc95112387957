// The object the desktop program injects at document start (window.__TESSARO__).
// Its presence is how the front end knows it runs inside the desktop program.

import { createCallLine } from './callLine'

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | Uint8Array

export interface InvokeOptions {
  /** Extra request headers, e.g. "x-put-url" for raw uploads. */
  headers?: Record<string, string>
}

export interface BridgeEvent<T = unknown> {
  event: string
  id: number
  payload: T
}

export type Unlisten = () => void

export interface TessaroBridge {
  /** Resolves with the JSON answer (null for none) or an ArrayBuffer for raw bytes; rejects with the rejection text. */
  invoke<T = unknown>(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T>
  listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten>
  convertFileSrc(path: string, protocol?: string): string
  /**
   * The loopback media address of an embedded video or audio asset ("/assets/hero.mp4"):
   * the webview's media player cannot read the program's own scheme.
   */
  mediaSrc?(assetPath: string): string
}

declare global {
  interface Window {
    __TESSARO__?: TessaroBridge
  }
}

/** Raised when a native call is made outside the desktop program. */
export class DesktopUnavailableError extends Error {
  constructor(what: string) {
    super(`${what} is only available in the desktop program`)
    this.name = 'DesktopUnavailableError'
  }
}

export function bridge(): TessaroBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TESSARO__
}

export function isDesktop(): boolean {
  return bridge() !== undefined
}

function requireBridge(what: string): TessaroBridge {
  const found = bridge()
  if (!found) throw new DesktopUnavailableError(what)
  return found
}

// Calls of one command go out a bounded number at a time (./callLine.ts).
const calls = createCallLine()

export function invoke<T = unknown>(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  let found: TessaroBridge
  try {
    found = requireBridge(command)
  } catch (error) {
    return Promise.reject(error)
  }
  return calls.run(command, () => found.invoke<T>(command, args, options))
}

export function listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
  try {
    return requireBridge(event).listen<T>(event, handler)
  } catch (error) {
    return Promise.reject(error)
  }
}

export function convertFileSrc(path: string, protocol = 'asset'): string {
  return requireBridge('convertFileSrc').convertFileSrc(path, protocol)
}

/**
 * Where the page's media player loads an embedded video or audio asset: in the desktop
 * program its loopback media address, elsewhere the asset's own address.
 */
export function mediaAssetSrc(assetPath: string): string {
  const found = bridge()
  return found?.mediaSrc ? found.mediaSrc(assetPath) : assetPath
}
