// The command that starts the stand-in alone: addresses file, loopback on both
// address families, clean stop.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { request } from './helpers.js';

const binDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'bin');
const bin = path.join(binDir, 'standin.js');
const browserBin = path.join(binDir, 'browser.js');

async function waitFor(check, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const value = check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('timed out');
}

test('started alone it writes its addresses, serves them on 127.0.0.1 and ::1, and stops on SIGTERM', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-cli-'));
  const file = path.join(dir, 'addresses.json');
  const child = spawn(process.execPath, [bin, '--port', '0', '--addresses', file, '--sign-in', 'interactive'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (c) => { out += c; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  try {
    const addresses = await waitFor(() => fs.existsSync(file) && JSON.parse(fs.readFileSync(file, 'utf8')), 20000);
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    for (const key of ['origin', 'apiBase', 'issuer', 'discoveryUrl', 'caFile', 'hooksKey']) assert.ok(addresses[key], key);
    assert.equal(addresses.apiBase, `${addresses.origin}/v1`);
    assert.equal(addresses.signIn, 'interactive');
    const demo = addresses.users.find((u) => u.username === 'demo');
    await waitFor(() => out.includes(demo.password), 5000);

    const ca = fs.readFileSync(addresses.caFile);
    const families = addresses.ipv6 ? ['127.0.0.1', '[::1]'] : ['127.0.0.1'];
    for (const host of families) {
      const res = await request(`https://${host}:${addresses.port}/v1/health`, { agent: new https.Agent({ ca, servername: 'localhost' }) });
      assert.equal(res.status, 200, host);
    }
  } finally {
    child.kill('SIGTERM');
  }
  assert.equal(await exited, 0);
  assert.equal(fs.existsSync(file), false);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('a bad option is refused with the usage text', async () => {
  const child = spawn(process.execPath, [bin, '--port', 'abc'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  child.stderr.on('data', (c) => { err += c; });
  const code = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(code, 2);
  assert.match(err, /Usage: standin/);
});

test('the scripted browser delivers the provider\'s redirect to a loopback callback', async () => {
  const { startTestStandin } = await import('./helpers.js');
  const crypto = await import('node:crypto');
  const s = await startTestStandin();
  const received = [];
  const callback = http.createServer((req, res) => {
    received.push(new URL(req.url, 'http://127.0.0.1'));
    res.writeHead(200, { connection: 'close' }).end('ok');
  });
  await new Promise((r) => callback.listen(0, '127.0.0.1', r));
  try {
    const discovery = (await s.request(s.addresses.discoveryUrl)).json();
    const url = new URL(discovery.authorization_endpoint);
    const verifier = crypto.randomBytes(32).toString('base64url');
    for (const [k, v] of Object.entries({
      response_type: 'code', client_id: s.addresses.clientId, state: 'st', code_challenge_method: 'S256',
      code_challenge: crypto.createHash('sha256').update(verifier).digest('base64url'),
      redirect_uri: `http://127.0.0.1:${callback.address().port}/cb`, scope: 'openid profile email', nonce: 'n',
    })) url.searchParams.append(k, v);
    const child = spawn(process.execPath, [browserBin, '--ca', s.addresses.caFile, url.href], { stdio: ['ignore', 'pipe', 'pipe'] });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(code, 0);
    assert.equal(received.length, 1);
    assert.equal(received[0].pathname, '/cb');
    assert.equal(received[0].searchParams.get('state'), 'st');
    assert.ok(received[0].searchParams.get('code'));
  } finally {
    callback.close();
    await s.close();
  }
});
