// Request classification, the request log and the response wrapper that
// counts body bytes and applies the answer-shaping faults (cut, headers, JSON patch).

const LOG_LIMIT = 5000;
const BODY_LOG_LIMIT = 16 * 1024;

export function classify(method, pathname, query) {
  if (pathname.startsWith('/__standin__/') || pathname === '/__standin__') return 'hooks';
  if (pathname === '/v1/__connectivity_probe__') return 'probe';
  if (pathname.startsWith('/v1/') || pathname === '/v1') return 'api';
  if (pathname.startsWith('/s3/')) {
    if (method === 'PUT') return query.has('uploadId') ? 'storage.partPut' : 'storage.objectPut';
    if (method === 'GET' || method === 'HEAD') return 'storage.get';
    return 'storage';
  }
  if (pathname.startsWith('/api/sso/') || pathname === '/api/sso') return 'sso';
  if (pathname.startsWith('/downloads/')) return 'downloads';
  return 'web';
}

export class RequestLog {
  constructor() {
    this.entries = [];
    this.seq = 0;
  }

  add(entry) {
    this.entries.push(entry);
    if (this.entries.length > LOG_LIMIT) this.entries.splice(0, this.entries.length - LOG_LIMIT);
  }

  nextSeq() {
    return ++this.seq;
  }

  query({ since = 0, kind, method, pathPrefix } = {}) {
    return this.entries.filter((e) => e.seq > since
      && (!kind || e.kind === kind || e.kind.startsWith(`${kind}.`))
      && (!method || e.method === method)
      && (!pathPrefix || e.path.startsWith(pathPrefix)));
  }

  clear() {
    this.entries = [];
  }
}

// First middleware: gives the request its number and kind, wraps the response,
// and writes the log entry when the exchange ends (finished or cut).
export function trafficMiddleware(standin) {
  return (req, res, next) => {
    const url = new URL(req.url, 'https://standin.invalid');
    const kind = classify(req.method, url.pathname, url.searchParams);
    const started = process.hrtime.bigint();
    const entry = {
      seq: standin.requestLog.nextSeq(),
      at: new Date().toISOString(),
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      kind,
      status: null,
      durationMs: null,
      bytesOut: 0,
      completed: false,
      headers: pickHeaders(req.headers),
      userId: null,
      body: undefined,
      fault: null,
      // Whether this request opened its connection (a client that keeps connections sends the next ones on it).
      newConnection: !req.socket.standinServed,
    };
    req.socket.standinServed = true;
    req.standin = standin;
    req.traffic = { kind, entry, shaping: {} };
    wrapResponse(res, req.traffic);
    let logged = false;
    const done = () => {
      if (logged) return;
      logged = true;
      entry.status = res.headersSent ? res.statusCode : null;
      entry.completed = res.writableFinished;
      entry.durationMs = Number(process.hrtime.bigint() - started) / 1e6;
      entry.userId = req.user?.id ?? null;
      if (kind !== 'hooks') standin.requestLog.add(entry);
    };
    res.on('finish', done);
    res.on('close', done);
    next();
  };
}

// Called by the JSON body parser's verify hook, so the log keeps what the client sent.
export function recordJsonBody(req, _res, buf) {
  if (buf.length <= BODY_LOG_LIMIT) req.rawBody = buf;
  if (!req.traffic || req.traffic.kind === 'hooks') return;
  if (buf.length > BODY_LOG_LIMIT) {
    req.traffic.entry.body = { truncated: true, length: buf.length };
    return;
  }
  try {
    req.traffic.entry.body = JSON.parse(buf.toString('utf8'));
  } catch {
    req.traffic.entry.body = { unparsable: buf.toString('utf8') };
  }
}

function pickHeaders(h) {
  const out = {};
  for (const name of ['range', 'content-type', 'content-length', 'origin', 'user-agent', 'if-range']) {
    if (h[name] !== undefined) out[name] = h[name];
  }
  out.authorization = h.authorization ? (h.authorization.startsWith('Bearer ') ? 'Bearer' : 'other') : null;
  return out;
}

// Counts body bytes and applies shaping set by a fault:
//  - headers: {name: value | null} replaces or removes answer headers;
//  - jsonPatch: keys merged into a JSON object answer;
//  - cutAfterBytes: the connection is destroyed once that many body bytes are out.
function wrapResponse(res, traffic) {
  const { entry, shaping } = traffic;
  const origWriteHead = res.writeHead;
  res.writeHead = function writeHead(...args) {
    if (shaping.headers) {
      for (const [name, value] of Object.entries(shaping.headers)) {
        if (value === null) res.removeHeader(name);
        else res.setHeader(name, String(value));
      }
      // Header objects passed to writeHead directly win over setHeader; patch them too.
      const last = args[args.length - 1];
      if (last && typeof last === 'object' && !Array.isArray(last)) {
        for (const [name, value] of Object.entries(shaping.headers)) {
          for (const k of Object.keys(last)) if (k.toLowerCase() === name.toLowerCase()) delete last[k];
          if (value !== null) last[name] = String(value);
        }
      }
    }
    return origWriteHead.apply(this, args);
  };

  const origJson = res.json;
  if (origJson) {
    res.json = function json(body) {
      if (shaping.jsonPatch && body && typeof body === 'object' && !Array.isArray(body)) {
        body = { ...body, ...shaping.jsonPatch };
      }
      return origJson.call(this, body);
    };
  }

  const origWrite = res.write;
  const origEnd = res.end;
  const cut = () => {
    if (!res.headersSent) res.flushHeaders();
    // Make sure what was written reaches the peer before the reset.
    res.socket?.end();
    setTimeout(() => res.socket?.destroy(), 20);
  };
  const limitChunk = (chunk, encoding) => {
    if (chunk === undefined || chunk === null || typeof chunk === 'function') return { chunk, over: false };
    let buf;
    if (Buffer.isBuffer(chunk)) buf = chunk;
    else if (ArrayBuffer.isView(chunk)) buf = Buffer.from(chunk.buffer, chunk.byteOffset, chunk.byteLength);
    else buf = Buffer.from(String(chunk), typeof encoding === 'string' ? encoding : 'utf8');
    if (shaping.cutAfterBytes === undefined) {
      entry.bytesOut += buf.length;
      return { chunk: buf, over: false };
    }
    const room = Math.max(0, shaping.cutAfterBytes - entry.bytesOut);
    if (buf.length <= room) {
      entry.bytesOut += buf.length;
      return { chunk: buf, over: false };
    }
    entry.bytesOut += room;
    return { chunk: buf.subarray(0, room), over: true };
  };
  res.write = function write(chunk, encoding, cb) {
    if (res.destroyed) return false;
    const { chunk: part, over } = limitChunk(chunk, encoding);
    if (over) {
      if (part.length) origWrite.call(this, part);
      cut();
      return false;
    }
    return origWrite.call(this, part, typeof encoding === 'function' ? encoding : undefined, typeof encoding === 'function' ? undefined : cb);
  };
  res.end = function end(chunk, encoding, cb) {
    if (res.destroyed) return this;
    if (typeof chunk === 'function') return origEnd.call(this, chunk);
    const { chunk: part, over } = limitChunk(chunk, encoding);
    if (over) {
      if (part && part.length) origWrite.call(this, part);
      cut();
      return this;
    }
    return origEnd.call(this, part, typeof encoding === 'function' ? encoding : cb);
  };
}
