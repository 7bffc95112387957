// Object storage behind presigned addresses: signatures, expiry, ranges, object PUTs.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { parseRange } from '../src/storage/routes.js';
import { startTestStandin } from './helpers.js';

let s;
let api;
let file; // {node, bytes}
before(async () => {
  s = await startTestStandin();
  ({ api } = await s.signedIn('test'));
  const bytes = crypto.randomBytes(5000);
  const res = await s.hooks('/users/test/files?name=data.bin&mimeType=application/octet-stream', { method: 'POST', body: bytes });
  assert.equal(res.status, 201, res.text());
  file = { node: res.json(), bytes };
});
after(() => s.close());

const downloadUrl = async () => (await api(`/files/${file.node.id}/download-url`)).json().url;

describe('presigned addresses', () => {
  test('an expired address is refused with 403, a fresh one works', async () => {
    // Expiry is in whole seconds from the current one: 2 s leaves the address at least a second of life.
    await s.hooks('/settings', { method: 'PATCH', json: { presignExpiresSec: 2 } });
    const url = await downloadUrl();
    await s.hooks('/settings', { method: 'PATCH', json: { presignExpiresSec: 3600 } });
    assert.equal((await s.request(url)).status, 200);
    // Waits for the expiry the address itself names.
    const expiresAtMs = Number(new URL(url).searchParams.get('X-Tss-Expires')) * 1000;
    await new Promise((r) => setTimeout(r, Math.max(0, expiresAtMs - Date.now()) + 50));
    const late = await s.request(url);
    assert.equal(late.status, 403);
    assert.match(late.text(), /<Code>AccessDenied<\/Code><Message>Request has expired<\/Message>/);
    assert.equal((await s.request(await downloadUrl())).status, 200);
  });

  test('a forged or incomplete signature is refused with 403', async () => {
    const url = new URL(await downloadUrl());
    const cases = {
      'changed signature': (u) => u.searchParams.set('X-Tss-Signature', '0'.repeat(64)),
      'later expiry': (u) => u.searchParams.set('X-Tss-Expires', String(Number(u.searchParams.get('X-Tss-Expires')) + 3600)),
      'added parameter': (u) => u.searchParams.set('response-content-type', 'text/html'),
      'other object': (u) => { u.pathname = u.pathname.replace(/blobs\/[0-9a-f]+/, `blobs/${'0'.repeat(64)}`); },
      'no signature': (u) => u.searchParams.delete('X-Tss-Signature'),
    };
    for (const [name, change] of Object.entries(cases)) {
      const u = new URL(url);
      change(u);
      const res = await s.request(u.href);
      assert.equal(res.status, 403, name);
    }
    // A GET address does not admit a PUT.
    assert.equal((await s.request(url.href, { method: 'PUT', body: 'x' })).status, 403);
  });
});

describe('ranged reads', () => {
  test('Range forms answer 206 with the right bytes; unsatisfiable ones 416', async () => {
    const url = await downloadUrl();
    const n = file.bytes.length;
    const cases = [
      ['bytes=0-0', 206, 0, 0],
      ['bytes=100-199', 206, 100, 199],
      ['bytes=4990-', 206, 4990, n - 1],
      ['bytes=-10', 206, n - 10, n - 1],
      ['bytes=4000-999999', 206, 4000, n - 1],
      [`bytes=${n}-`, 416],
      ['bytes=-0', 416],
      ['bytes=0-1,5-6', 200], // several ranges: the whole object
      ['items=0-1', 200], // another unit: ignored
    ];
    for (const [range, status, start, end] of cases) {
      const res = await s.request(url, { headers: { range } });
      assert.equal(res.status, status, range);
      if (status === 206) {
        assert.equal(res.headers['content-range'], `bytes ${start}-${end}/${n}`, range);
        assert.ok(res.body.equals(file.bytes.subarray(start, end + 1)), range);
      } else if (status === 416) {
        assert.equal(res.headers['content-range'], `bytes */${n}`, range);
      } else {
        assert.ok(res.body.equals(file.bytes), range);
      }
    }
  });

  test('HEAD answers the length and range support without a body', async () => {
    const res = await s.request(await downloadUrl(), { method: 'HEAD' });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-length'], String(file.bytes.length));
    assert.equal(res.headers['accept-ranges'], 'bytes');
    assert.equal(res.body.length, 0);
  });

  test('parseRange', () => {
    assert.equal(parseRange(undefined, 10), null);
    assert.deepEqual(parseRange('bytes=2-', 10), { start: 2, end: 9 });
    assert.equal(parseRange('bytes=5-2', 10), null);
    assert.equal(parseRange('bytes=0-', 0), 'unsatisfiable');
  });
});

describe('object PUTs', () => {
  test('a preview object PUT must carry the content type it was signed for; it is then readable', async () => {
    const { uploads } = (await api(`/files/${file.node.id}/preview/presign`, {
      method: 'POST', json: { assets: [{ slot: 'list', contentType: 'image/webp', size: 4 }] },
    })).json();
    const [{ url, key, slot }] = uploads;
    assert.equal(slot, 'list');
    assert.ok(key.startsWith(`previews/${file.node.id}/`));
    const wrongType = await s.request(url, { method: 'PUT', body: 'RIFF', headers: { 'content-type': 'image/png' } });
    assert.equal(wrongType.status, 403);
    const ok = await s.request(url, { method: 'PUT', body: 'RIFF', headers: { 'content-type': 'image/webp' } });
    assert.equal(ok.status, 200);
    assert.match(ok.headers.etag, /^"[0-9a-f]{32}"$/);

    const patched = await api(`/files/${file.node.id}/preview`, {
      method: 'PATCH',
      json: { preview: { v: 1, status: 'ready', list: { key, width: 96, height: 96 }, preview: { key, width: 96, height: 96 } } },
    });
    assert.equal(patched.status, 200, patched.text());
    const read = await s.request(patched.json().preview.list.url);
    assert.equal(read.status, 200);
    assert.equal(read.headers['content-type'], 'image/webp');
    assert.equal(read.text(), 'RIFF');
  });

  test('a PUT without Content-Length, or with a body shorter than announced, stores nothing', async () => {
    const { uploads } = (await api(`/files/${file.node.id}/preview/presign`, {
      method: 'POST', json: { assets: [{ slot: 'poster', contentType: 'image/jpeg', size: 10 }] },
    })).json();
    const https = await import('node:https');
    const status = await new Promise((resolve, reject) => {
      const req = https.request(uploads[0].url, { method: 'PUT', agent: s.agent, headers: { 'content-type': 'image/jpeg', 'transfer-encoding': 'chunked' } }, (res) => {
        res.resume();
        resolve(res.statusCode);
      });
      req.on('error', reject);
      req.end('abc');
    });
    assert.equal(status, 411);
    const patch = await api(`/files/${file.node.id}/preview`, {
      method: 'PATCH',
      json: { preview: { v: 1, status: 'partial', video: { poster: { key: uploads[0].key, width: 640, height: 360 } } } },
    });
    assert.equal(patch.status, 400);
    assert.equal(patch.json().code, 'PREVIEW_INVALID');
  });

  test('the probe targets download, upload and answer round trips', async () => {
    const { targets, presignExpiresIn } = (await api('/connectivity/targets')).json();
    assert.equal(presignExpiresIn, 3600);
    assert.deepEqual(targets.map((t) => t.id), ['upload', 'download']);
    const t = targets[0];
    assert.equal((await s.request(t.rttUrl)).status, 200);
    const down = await s.request(t.downloadUrl);
    assert.equal(down.status, 200);
    assert.equal(down.body.length, 1024 * 1024);
    const up = await s.request(t.uploadUrl, { method: 'PUT', body: Buffer.alloc(256 * 1024) });
    assert.equal(up.status, 200);
    assert.equal((await s.request(s.addresses.probeUrl)).status, 204);
  });

  test('storage answers cross-origin reads and exposes the ETag', async () => {
    const res = await s.request(await downloadUrl(), { headers: { origin: 'tessaro://localhost' } });
    assert.equal(res.headers['access-control-allow-origin'], '*');
    assert.match(res.headers['access-control-expose-headers'], /ETag/);
  });
});
