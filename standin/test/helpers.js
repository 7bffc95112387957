// Test helpers: a stand-in on an ephemeral loopback port and small HTTPS clients
// that trust the machine's test CA (and nothing is sent anywhere but loopback).
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { startStandin } from '../src/standin.js';

export async function startTestStandin(options = {}) {
  const running = await startStandin({ port: 0, log: () => {}, ...options });
  const { addresses } = running;
  const ca = fs.readFileSync(addresses.caFile);
  const agent = new https.Agent({ ca, keepAlive: true });
  const client = (base, extraHeaders = {}) => (path, opts = {}) => request(`${base}${path}`, {
    agent, ...opts, headers: { ...extraHeaders, ...(opts.headers ?? {}) },
  });
  const hooks = client(addresses.hooksBase, { 'x-standin-key': addresses.hooksKey });
  return {
    ...running,
    ca,
    agent,
    request: (url, opts = {}) => request(url, { agent, ...opts }),
    api: client(addresses.apiBase),
    hooks,
    // An API client signed in as `username`, through the sessions hook.
    async signedIn(username = 'test') {
      const tokens = (await hooks('/sessions', { method: 'POST', json: { user: username } })).json();
      return {
        tokens,
        api: client(addresses.apiBase, { authorization: `Bearer ${tokens.accessToken}` }),
      };
    },
    async close() {
      agent.destroy();
      await running.close();
    },
  };
}

// One HTTPS exchange. opts: method, headers, json (a value sent as JSON), body
// (Buffer or text), agent or ca. Answers {status, headers, body (Buffer), text(), json()}.
export function request(url, opts = {}) {
  const u = new URL(url);
  if (!['localhost', '127.0.0.1', '[::1]'].includes(u.hostname)) throw new Error(`tests talk to loopback only: ${url}`);
  const headers = { ...(opts.headers ?? {}) };
  let body = opts.body;
  if (opts.json !== undefined) {
    body = Buffer.from(JSON.stringify(opts.json));
    headers['content-type'] = headers['content-type'] ?? 'application/json';
  }
  if (typeof body === 'string') body = Buffer.from(body);
  if (body !== undefined) headers['content-length'] = String(body.length);
  return new Promise((resolve, reject) => {
    const req = https.request(u, { method: opts.method ?? 'GET', headers, agent: opts.agent, ca: opts.ca }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        resolve({
          status: res.statusCode,
          headers: res.headers,
          body: buf,
          complete: res.complete,
          text: () => buf.toString('utf8'),
          json: () => JSON.parse(buf.toString('utf8')),
        });
      });
      res.on('error', reject);
      res.on('aborted', () => reject(Object.assign(new Error('response aborted'), { received: Buffer.concat(chunks) })));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Cookies as a browser keeps them for one host: by name and path, sent on paths below.
export class CookieJar {
  constructor() {
    this.cookies = new Map();
  }

  store(setCookie) {
    for (const line of [].concat(setCookie ?? [])) {
      const [pair, ...attrs] = line.split(';').map((s) => s.trim());
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      let path = '/';
      let expired = false;
      for (const a of attrs) {
        const [k, v] = a.split('=');
        if (k.toLowerCase() === 'path') path = v;
        if (k.toLowerCase() === 'expires' && Date.parse(v) <= Date.now()) expired = true;
        if (k.toLowerCase() === 'max-age' && Number(v) <= 0) expired = true;
      }
      const key = `${name}\u0000${path}`;
      if (expired) this.cookies.delete(key);
      else this.cookies.set(key, { name, value, path });
    }
  }

  header(url) {
    const { pathname } = new URL(url);
    const fits = [...this.cookies.values()]
      .filter((c) => pathname === c.path || pathname.startsWith(c.path.endsWith('/') ? c.path : `${c.path}/`))
      .sort((a, b) => b.path.length - a.path.length);
    return fits.map((c) => `${c.name}=${c.value}`).join('; ');
  }
}

// A scripted browser: follows redirects with cookies until one leaves for the
// program's loopback callback (answered with that address, never requested),
// or a page is shown (answered with the page).
export async function browse(standinHandle, url, jar, { method = 'GET', form } = {}) {
  let next = { url, method, form };
  for (let hop = 0; hop < 20; hop++) {
    const headers = { cookie: jar.header(next.url) };
    let body;
    if (next.form) {
      body = new URLSearchParams(next.form).toString();
      headers['content-type'] = 'application/x-www-form-urlencoded';
    }
    const res = await standinHandle.request(next.url, { method: next.method, headers, body });
    jar.store(res.headers['set-cookie']);
    if (res.status >= 300 && res.status < 400 && res.headers.location) {
      const target = new URL(res.headers.location, next.url).href;
      if (target.startsWith('http://127.0.0.1:')) return { callback: new URL(target) };
      next = { url: target, method: 'GET' };
      continue;
    }
    const autoPost = res.status === 200 ? autoSubmittedForm(res.text(), next.url) : null;
    if (autoPost) {
      next = autoPost;
      continue;
    }
    return { page: res };
  }
  throw new Error('too many redirects');
}

// A page whose script submits its only form at once (the provider ends an earlier
// session that way when another account signs in): submit it as a browser would.
function autoSubmittedForm(html, baseUrl) {
  if (!/document\.forms\[0\]\.submit\(\)/.test(html)) return null;
  const form = /<form method="post" action="([^"]+)">/.exec(html);
  if (!form) return null;
  const fields = {};
  for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)"\/?>/g)) fields[m[1]] = m[2];
  return { url: new URL(form[1], baseUrl).href, method: 'POST', form: fields };
}

export const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
export const b64url = (buf) => Buffer.from(buf).toString('base64url');
