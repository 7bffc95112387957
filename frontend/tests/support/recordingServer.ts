// A loopback HTTP server for client tests: records every request and answers through a
// handler the test sets.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http'
import type { AddressInfo } from 'node:net'

export interface SeenRequest {
  method: string
  url: string
  auth?: string
  type?: string
  body: string
}

export type Handler = (req: IncomingMessage, body: string, res: ServerResponse) => void

export interface RecordingServer {
  /** "http://127.0.0.1:<port>" */
  origin: string
  seen: SeenRequest[]
  handle(handler: Handler): void
  close(): Promise<void>
}

export async function startRecordingServer(): Promise<RecordingServer> {
  let handler: Handler = (_req, _body, res) => json(res, 404, { message: 'no handler' })
  const seen: SeenRequest[] = []
  const server: Server = createServer((req, res) => {
    let body = ''
    req.on('data', (chunk) => (body += chunk))
    req.on('end', () => {
      seen.push({ method: req.method!, url: req.url!, auth: req.headers.authorization, type: req.headers['content-type'], body })
      handler(req, body, res)
    })
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  return {
    origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    seen,
    handle: (next) => (handler = next),
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  }
}

export function json(res: ServerResponse, status: number, value: unknown): void {
  res.writeHead(status, { 'Content-Type': 'application/json' })
  res.end(JSON.stringify(value))
}

/** An in-memory token store with the shape of the real one. */
export function memoryStore(initial?: { accessToken: string; refreshToken: string }) {
  const store = {
    current: initial as { accessToken: string; refreshToken: string } | undefined,
    read: () => (store.current ? { ...store.current, expiresIn: 0 } : undefined),
    write: (tokens: { accessToken: string; refreshToken: string } | null | undefined) => {
      store.current = tokens ? { accessToken: tokens.accessToken, refreshToken: tokens.refreshToken } : undefined
    },
  }
  return store
}
