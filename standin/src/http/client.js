// A small HTTPS client for loopback peers (tests and the scripted browser).
import https from 'node:https';

const LOOPBACK = ['localhost', '127.0.0.1', '[::1]'];

// One HTTPS exchange. opts: method, headers, json (a value sent as JSON), body
// (Buffer or text), agent or ca. Answers {status, headers, body (Buffer), text(), json()}.
export function request(url, opts = {}) {
  const u = new URL(url);
  if (!LOOPBACK.includes(u.hostname)) throw new Error(`loopback addresses only: ${url}`);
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
