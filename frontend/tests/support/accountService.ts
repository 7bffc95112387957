import { deferred, type Deferred } from './deferred'

// A service with one drive per account, answering the front end's real HTTP client through a
// replaced `fetch`. Every token names its account, and the service refuses whatever that account
// does not own (another account's folder, upload session or file) as a real one would. Every
// request is logged with the account its token named (null for none), and any request can be
// held until the test lets its answer go.

export const SERVICE_BASE = 'https://svc.test/v1'

export interface DriveNode {
  id: string
  owner: string
  name: string
  type: 'FILE' | 'FOLDER'
  parentId: string | null
  mimeType?: string | null
  size?: string
  preview?: unknown
  /** In its owner's trash. */
  trashed?: boolean
}

export interface UploadSessionState {
  id: string
  owner: string
  clientRequestId: string
  parentId: string | null
  name: string
  size: number
  mimeType?: string
  state: 'open' | 'aborted' | 'completed'
  node?: DriveNode
}

export interface LoggedRequest {
  method: string
  path: string
  /** The account the bearer token named; null when none was sent (or it named nobody). */
  account: string | null
  body: unknown
}

/** A share link of an account, as the shares page lists it. */
export interface PageShare {
  id: string
  owner: string
  nodeId: string
  rootName: string
  status: 'ACTIVE' | 'REVOKED'
  allowDownload: boolean
}

interface Answer {
  status: number
  body?: unknown
}

interface Hold {
  matches(request: LoggedRequest): boolean
  arrived: Deferred<void>
  answer: Deferred<Answer | undefined>
}

const PART_SIZE = 4

/** A JWT-shaped access token whose `sub` is the account (the error reporter reads it). */
function accessToken(account: string, serial: number): string {
  const part = (value: object) => btoa(JSON.stringify(value)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_')
  return `${part({ alg: 'none' })}.${part({ sub: account, n: serial })}.sig`
}

export function createAccountService() {
  const log: LoggedRequest[] = []
  const reports: Array<Record<string, unknown>> = []
  const nodes = new Map<string, DriveNode>()
  const sessions = new Map<string, UploadSessionState>()
  const tokens = new Map<string, string>()
  const refreshTokens = new Map<string, string>()
  // Access tokens of sessions revoked elsewhere: refused, though they still name their account.
  const revoked = new Set<string>()
  const previewLeases = new Map<string, string>()
  const shares = new Map<string, PageShare>()
  const holds: Hold[] = []
  let serial = 0

  const error = (status: number, code: string): Answer => ({ status, body: { statusCode: status, message: code, code } })
  const ownNode = (account: string, id: string | null | undefined) => {
    const node = id ? nodes.get(id) : undefined
    return node && node.owner === account ? node : null
  }

  function addNode(fields: Omit<DriveNode, 'id'>): DriveNode {
    const node = { id: `n${++serial}`, ...fields }
    nodes.set(node.id, node)
    return node
  }

  /** The pages' listings and the trash: what the files, trash and shares pages ask for. */
  function pageRoute(account: string, method: string, path: string, body: Record<string, any>): Answer | null {
    const [pathname, search = ''] = path.split('?')
    const query = new URLSearchParams(search)
    const page = (items: DriveNode[]) => ({ status: 200, body: { items, total: items.length, nextCursor: null } })
    const own = [...nodes.values()].filter((node) => node.owner === account)
    if (pathname === '/files' && method === 'GET') {
      // A folder's children as the service holds them now, a page at a time.
      const children = own.filter((node) => !node.trashed && node.parentId === (query.get('parentId') ?? null))
      const skip = Number(query.get('skip') ?? 0)
      const take = Number(query.get('take') ?? children.length)
      return { status: 200, body: { items: children.slice(skip, skip + take), total: children.length, nextCursor: null } }
    }
    if (pathname === '/files/trash' && method === 'GET') return page(own.filter((node) => node.trashed))
    if (pathname === '/shares/current' && method === 'POST') return { status: 200, body: { items: [] } }
    if (pathname === '/shares' && method === 'GET') {
      const items = [...shares.values()].filter((share) => share.owner === account)
      return { status: 200, body: { items, total: items.length, counts: { ALL: items.length } } }
    }
    const share = /^\/shares\/([^/]+)$/.exec(pathname!)
    if (share && method === 'DELETE') {
      const own = shares.get(decodeURIComponent(share[1]!))
      if (!own || own.owner !== account) return error(404, 'SHARE_NOT_FOUND')
      own.status = 'REVOKED'
      return { status: 204 }
    }
    const purge = (ids: string[]) => {
      const gone = ids.filter((id) => ownNode(account, id)?.trashed)
      for (const id of gone) nodes.delete(id)
      return { status: 200, body: { affected: gone.length, freedBytes: '0' } }
    }
    if (pathname === '/files/trash/purge' && method === 'POST') return purge(body.all ? own.filter((node) => node.trashed).map((node) => node.id) : (body.nodeIds as string[]))
    const one = /^\/files\/(?:trash\/)?([^/]+)(\/restore)?$/.exec(pathname!)
    if (one && method === 'DELETE' && pathname!.startsWith('/files/trash/')) return purge([decodeURIComponent(one[1]!)])
    if (one && method === 'POST' && one[2]) {
      const node = ownNode(account, decodeURIComponent(one[1]!))
      if (!node?.trashed) return error(404, 'NODE_NOT_FOUND')
      node.trashed = false
      return { status: 204 }
    }
    return null
  }

  function route(request: LoggedRequest): Answer {
    const { method, path } = request
    const body = (request.body ?? {}) as Record<string, any>
    if (path === '/auth/refresh') {
      const account = refreshTokens.get(body.refreshToken)
      return account ? { status: 200, body: service.issue(account) } : error(401, 'REFRESH_INVALID')
    }
    const account = request.account
    if (!account) return error(401, 'UNAUTHORIZED')
    if (path === '/auth/me') return { status: 200, body: { id: account, nickname: account } }
    if (path === '/auth/logout') return { status: 204 }
    const paged = pageRoute(account, method, path, body)
    if (paged) return paged
    if (path === '/files/usage') return { status: 200, body: { quotaBytes: '100', usedBytes: '0', reservedBytes: '0', freeBytes: '100' } }
    if (path === '/files/folders' && method === 'POST') {
      if (body.parentId && !ownNode(account, body.parentId)) return error(404, 'PARENT_NOT_FOUND')
      return { status: 201, body: addNode({ owner: account, name: body.name, type: 'FOLDER', parentId: body.parentId ?? null }) }
    }
    if (path === '/uploads/init') {
      if (body.parentId && !ownNode(account, body.parentId)) return error(404, 'PARENT_NOT_FOUND')
      const earlier = [...sessions.values()].find((s) => s.owner === account && s.clientRequestId === body.clientRequestId)
      if (earlier?.state === 'completed') return { status: 200, body: { instant: true, node: earlier.node } }
      if (earlier?.state === 'aborted') return error(409, 'UPLOAD_INIT_SESSION_ENDED')
      const session: UploadSessionState = earlier ?? {
        id: `s${++serial}`,
        owner: account,
        clientRequestId: body.clientRequestId,
        parentId: body.parentId ?? null,
        name: body.name,
        size: body.size,
        mimeType: body.mimeType,
        state: 'open',
      }
      sessions.set(session.id, session)
      return { status: 200, body: { sessionId: session.id, partSize: PART_SIZE, totalParts: Math.max(1, Math.ceil(session.size / PART_SIZE)), presignExpires: 3600 } }
    }
    const upload = /^\/uploads\/([^/]+)(\/parts|\/complete)?$/.exec(path)
    if (upload) {
      const session = sessions.get(decodeURIComponent(upload[1]!))
      if (!session || session.owner !== account) return error(404, 'UPLOAD_NOT_FOUND')
      if (method === 'DELETE') {
        if (session.state === 'open') session.state = 'aborted'
        return { status: 204 }
      }
      if (session.state === 'aborted') return error(404, 'UPLOAD_NOT_FOUND')
      if (upload[2] === '/parts' && method === 'GET') return { status: 200, body: { parts: [] } }
      if (upload[2] === '/parts') {
        return { status: 200, body: { parts: (body.partNumbers as number[]).map((n) => ({ partNumber: n, url: `https://store.test/${session.id}/${n}` })) } }
      }
      if (session.state !== 'completed') {
        session.state = 'completed'
        session.node = addNode({
          owner: account,
          name: session.name,
          type: 'FILE',
          parentId: session.parentId,
          mimeType: session.mimeType ?? null,
          size: String(session.size),
          preview: null,
        })
      }
      return { status: 200, body: { node: session.node } }
    }
    const file = /^\/files\/([^/]+)\/(preview\/lease|preview\/presign|preview|access-url|download-url)$/.exec(path)
    if (file) {
      const node = ownNode(account, decodeURIComponent(file[1]!))
      if (!node) return error(404, 'NODE_NOT_FOUND')
      switch (`${method} ${file[2]}`) {
        case 'POST preview/lease': {
          if (previewLeases.has(node.id)) return { status: 200, body: { acquired: false, token: null } }
          const token = `lease-${++serial}`
          previewLeases.set(node.id, token)
          return { status: 200, body: { acquired: true, token } }
        }
        case 'DELETE preview/lease':
          if (previewLeases.get(node.id) !== body.token) return error(409, 'LEASE_NOT_HELD')
          previewLeases.delete(node.id)
          return { status: 204 }
        case 'POST preview/presign':
          return {
            status: 200,
            body: { uploads: (body.assets as Array<{ slot: string }>).map((a) => ({ slot: a.slot, url: `https://store.test/p/${a.slot}`, key: `p/${node.id}/${a.slot}` })) },
          }
        case 'PATCH preview':
          node.preview = body.preview
          return { status: 204 }
        case 'GET access-url':
        case 'GET download-url':
          return { status: 200, body: { url: `https://store.test/${node.id}?n=${++serial}` } }
      }
    }
    return error(404, 'NOT_FOUND')
  }

  async function fetchStub(input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> {
    const url = String(input)
    const method = init.method ?? 'GET'
    const body = typeof init.body === 'string' && init.body !== '' ? JSON.parse(init.body) : undefined
    if (url === `${SERVICE_BASE}/telemetry/errors`) {
      reports.push(...((body?.events ?? []) as Array<Record<string, unknown>>))
      return new Response(null, { status: 204 })
    }
    if (!url.startsWith(SERVICE_BASE)) throw new TypeError(`no such host: ${url}`)
    const bearer = /^Bearer (.+)$/.exec(new Headers(init.headers).get('Authorization') ?? '')
    const request: LoggedRequest = { method, path: url.slice(SERVICE_BASE.length), account: bearer ? (tokens.get(bearer[1]!) ?? null) : null, body }
    log.push(request)
    const hold = holds.find((candidate) => candidate.matches(request))
    let answer: Answer | undefined
    if (hold) {
      holds.splice(holds.indexOf(hold), 1)
      hold.arrived.resolve()
      answer = await hold.answer.promise
    }
    answer ??= bearer && revoked.has(bearer[1]!) ? error(401, 'UNAUTHORIZED') : route(request)
    const text = answer.body === undefined ? null : JSON.stringify(answer.body)
    return new Response(answer.status === 204 ? null : text, { status: answer.status, headers: { 'Content-Type': 'application/json' } })
  }

  const service = {
    log,
    reports,
    nodes,
    sessions,
    fetch: fetchStub,
    /** A signed-in token set of the account, as the sign-in hands it over. */
    issue(account: string) {
      serial += 1
      const access = accessToken(account, serial)
      const refresh = `refresh-${account}-${serial}`
      tokens.set(access, account)
      refreshTokens.set(refresh, account)
      return { accessToken: access, refreshToken: refresh, user: { id: account, nickname: account } }
    },
    /** The account's sessions are revoked elsewhere: its tokens and their renewal are refused from now on. */
    revoke(account: string) {
      for (const [token, owner] of tokens) if (owner === account) revoked.add(token)
      for (const [token, owner] of refreshTokens) if (owner === account) refreshTokens.delete(token)
    },
    /**
     * Holds the next request that matches: `arrived` resolves once it came in, and its answer
     * is worked out when `release` runs (or is the answer given to it).
     */
    hold(method: string, path: RegExp) {
      const entry: Hold = { matches: (request) => request.method === method && path.test(request.path), arrived: deferred<void>(), answer: deferred<Answer | undefined>() }
      holds.push(entry)
      return { arrived: entry.arrived.promise, release: (answer?: Answer) => entry.answer.resolve(answer) }
    },
    addNode,
    /** A live share of the account's node. */
    addShare(owner: string, node: DriveNode) {
      const share: PageShare = { id: `sh${++serial}`, owner, nodeId: node.id, rootName: node.name, status: 'ACTIVE', allowDownload: true }
      shares.set(share.id, share)
      return share
    },
    /** The account's shares by name and status. */
    shares: (account: string) => [...shares.values()].filter((share) => share.owner === account).map((share) => [share.rootName, share.status]),
    drive: (account: string) => [...nodes.values()].filter((node) => node.owner === account),
    /** The names in the account's trash. */
    trash: (account: string) => [...nodes.values()].filter((node) => node.owner === account && node.trashed).map((node) => node.name),
    openSessions: (account: string) => [...sessions.values()].filter((session) => session.owner === account && session.state === 'open'),
    previewLeaseHeld: (nodeId: string) => previewLeases.has(nodeId),
  }
  return service
}

export type AccountService = ReturnType<typeof createAccountService>
