// Fault rules set by tests through the hooks: which requests they hit
// (kind, method, path pattern, query values; how many, after how many, what share)
// and what they do (answer a status, wait, hang, drop the connection, cut the
// body, change headers or the JSON answer, misbehave on ranges, slow the body).
import { badRequest } from './errors.js';

const STORAGE_ACTIONS = ['ignoreRange', 'rangeShift', 'contentRange', 'throttleBytesPerSec'];

export class FaultBook {
  constructor() {
    this.rules = [];
    this.nextId = 1;
  }

  add(spec) {
    const rule = normaliseRule(spec, `f${this.nextId++}`);
    this.rules.push(rule);
    return rule;
  }

  remove(id) {
    const before = this.rules.length;
    this.rules = this.rules.filter((r) => r.id !== id);
    return this.rules.length !== before;
  }

  clear() {
    this.rules = [];
  }

  list() {
    return this.rules.map(describe);
  }

  // The first live rule that matches and fires for this request, or null.
  // A rule counts every matching request as a hit; `skip` lets the first hits
  // pass, `probability` fires on that share of the rest, `times` bounds firings.
  take(kind, method, pathname, query) {
    for (const rule of this.rules) {
      if (rule.times !== null && rule.fired >= rule.times) continue;
      if (!matches(rule.match, kind, method, pathname, query)) continue;
      rule.hits += 1;
      if (rule.hits <= rule.skip) continue;
      if (rule.probability < 1 && rule.random() >= rule.probability) continue;
      rule.fired += 1;
      return rule;
    }
    return null;
  }
}

function normaliseRule(spec, id) {
  if (!spec || typeof spec !== 'object') throw badRequest('FAULT_INVALID', 'fault must be an object');
  const match = spec.match ?? {};
  const action = spec.action ?? {};
  if (typeof match !== 'object' || typeof action !== 'object') throw badRequest('FAULT_INVALID', 'match and action must be objects');
  for (const k of Object.keys(match)) {
    if (!['kind', 'method', 'path', 'query'].includes(k)) throw badRequest('FAULT_INVALID', `unknown match key ${k}`);
  }
  const known = ['status', 'code', 'message', 'body', 'delayMs', 'hang', 'drop', 'cutAfterBytes', 'headers', 'jsonPatch', ...STORAGE_ACTIONS];
  for (const k of Object.keys(action)) {
    if (!known.includes(k)) throw badRequest('FAULT_INVALID', `unknown action key ${k}`);
  }
  if (action.status !== undefined && !(Number.isInteger(action.status) && action.status >= 100 && action.status <= 599)) {
    throw badRequest('FAULT_INVALID', 'status must be an HTTP status');
  }
  for (const k of ['delayMs', 'cutAfterBytes', 'throttleBytesPerSec', 'rangeShift']) {
    if (action[k] !== undefined && !(Number.isInteger(action[k]) && action[k] >= 0)) throw badRequest('FAULT_INVALID', `${k} must be a whole number ≥ 0`);
  }
  const times = spec.times === undefined ? 1 : spec.times;
  if (times !== null && !(Number.isInteger(times) && times >= 0)) throw badRequest('FAULT_INVALID', 'times must be a whole number or null');
  const probability = spec.probability ?? 1;
  if (typeof probability !== 'number' || probability < 0 || probability > 1) throw badRequest('FAULT_INVALID', 'probability must be within [0, 1]');
  const seed = Number.isInteger(spec.seed) ? spec.seed : Math.floor(Math.random() * 2 ** 31);
  return {
    id,
    match: { ...match, pathPattern: match.path ? globToRegExp(match.path) : null },
    action,
    times: times === 0 ? null : times,
    skip: Number.isInteger(spec.skip) && spec.skip > 0 ? spec.skip : 0,
    probability,
    seed,
    random: mulberry32(seed),
    hits: 0,
    fired: 0,
  };
}

function describe(rule) {
  const { pathPattern, ...match } = rule.match;
  return {
    id: rule.id, match, action: rule.action, times: rule.times, skip: rule.skip,
    probability: rule.probability, seed: rule.seed, hits: rule.hits, fired: rule.fired,
  };
}

function matches(match, kind, method, pathname, query) {
  if (match.kind && !(kind === match.kind || kind.startsWith(`${match.kind}.`))) return false;
  if (match.method && match.method.toUpperCase() !== method) return false;
  if (match.pathPattern && !match.pathPattern.test(pathname)) return false;
  if (match.query) {
    for (const [k, v] of Object.entries(match.query)) {
      if (query.get(k) !== String(v)) return false;
    }
  }
  return true;
}

// "*" stands for one path segment or part of it, "**" for anything.
export function globToRegExp(glob) {
  let out = '';
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === '*' && glob[i + 1] === '*') {
      out += '.*';
      i++;
    } else if (c === '*') {
      out += '[^/]*';
    } else {
      out += c.replace(/[.+?^${}()|[\]\\]/g, '\\$&');
    }
  }
  return new RegExp(`^${out}$`);
}

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Middleware placed right after the traffic middleware; hooks are never faulted.
export function faultMiddleware(standin) {
  return async (req, res, next) => {
    const { kind, entry, shaping } = req.traffic;
    if (kind === 'hooks') return next();
    const url = new URL(req.url, 'https://standin.invalid');
    const rule = standin.faults.take(kind, req.method, url.pathname, url.searchParams);
    if (!rule) return next();
    entry.fault = rule.id;
    const a = rule.action;
    if (a.delayMs) await new Promise((r) => setTimeout(r, a.delayMs));
    if (a.drop) {
      req.socket.destroy();
      return undefined;
    }
    if (a.hang) {
      // Never answer; the connection ends when the client gives up or the stand-in stops.
      standin.hungRequests.add(res);
      res.on('close', () => standin.hungRequests.delete(res));
      return undefined;
    }
    if (a.headers) shaping.headers = a.headers;
    if (a.jsonPatch) shaping.jsonPatch = a.jsonPatch;
    if (a.cutAfterBytes !== undefined) shaping.cutAfterBytes = a.cutAfterBytes;
    for (const k of STORAGE_ACTIONS) if (a[k] !== undefined) shaping[k] = a[k];
    if (a.status !== undefined) {
      answerFault(req, res, kind, a);
      return undefined;
    }
    return next();
  };
}

function answerFault(req, res, kind, a) {
  // Let the request body drain so the connection stays usable for the client.
  req.resume();
  res.status(a.status);
  if (a.status === 204 || a.status === 304) {
    res.end();
    return;
  }
  if (a.body !== undefined) {
    if (typeof a.body === 'string') res.type('text/plain').send(a.body);
    else res.json(a.body);
    return;
  }
  if (kind.startsWith('storage')) {
    const code = a.code ?? (a.status === 403 ? 'AccessDenied' : a.status >= 500 ? 'InternalError' : 'InvalidRequest');
    res.type('application/xml').send(s3ErrorXml(code, a.message ?? 'Injected fault'));
    return;
  }
  res.json({
    statusCode: a.status,
    error: 'Injected fault',
    message: a.message ?? `injected ${a.status}`,
    code: a.code ?? `INJECTED_${a.status}`,
  });
}

export function s3ErrorXml(code, message) {
  const esc = (s) => String(s).replace(/[<>&"']/g, (c) => `&#${c.charCodeAt(0)};`);
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${esc(code)}</Code><Message>${esc(message)}</Message></Error>`;
}
