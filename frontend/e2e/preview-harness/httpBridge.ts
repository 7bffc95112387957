// For test runs in browsers that cannot be handed a bridge object from outside (WebKitGTK driven
// by WebDriver): a stand-in for window.__TESSARO__ that sends commands over HTTP to the test
// process, in the shape of the program's own command requests and answers.
import type { TessaroBridge } from '../../src/platform'

export function installHttpBridge(invokeBase: string, mediaBase: string): void {
  const bridge: TessaroBridge = {
    async invoke<T>(command: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<T> {
      const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args)
      const response = await fetch(invokeBase + encodeURIComponent(command), {
        method: 'POST',
        headers: { 'Content-Type': raw ? 'application/octet-stream' : 'application/json', ...(options?.headers ?? {}) },
        body: raw ? (args as BodyInit) : JSON.stringify(args ?? {}),
      })
      if (!response.ok) throw await response.json()
      if ((response.headers.get('Content-Type') ?? '').startsWith('application/octet-stream')) return (await response.arrayBuffer()) as T
      return (await response.json()) as T
    },
    listen: () => Promise.resolve(() => undefined),
    convertFileSrc: (path: string) => `${mediaBase}file/${encodeURIComponent(path)}`,
  }
  Object.defineProperty(window, '__TESSARO__', { value: bridge, configurable: true })
}
