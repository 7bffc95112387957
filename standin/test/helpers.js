// Test helpers: a stand-in on an ephemeral loopback port and small HTTPS clients
// that trust the machine's test CA (and nothing is sent anywhere but loopback).
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { request } from '../src/http/client.js';
import { browse as browseWith, CookieJar } from '../src/scripted-browser.js';
import { startStandin } from '../src/standin.js';

export { CookieJar, request };

// The scripted browser against a test stand-in.
export const browse = (standinHandle, url, jar, opts) => browseWith(standinHandle.request, url, jar, opts);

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

export const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
export const b64url = (buf) => Buffer.from(buf).toString('base64url');
