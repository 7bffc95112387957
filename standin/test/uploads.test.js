// The multipart upload protocol end to end: init -> held parts -> presign ->
// PUT parts to object storage -> complete, then downloads that equal the source.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { sha256, startTestStandin } from './helpers.js';

const KiB = 1024;
let s;
let api;
before(async () => {
  s = await startTestStandin();
  // Small parts keep the test quick while still needing several of them.
  await s.hooks('/settings', { method: 'PATCH', json: { partSizeBytes: 256 * KiB } });
  ({ api } = await s.signedIn('test'));
});
after(() => s.close());

const post = (path, json) => api(path, { method: 'POST', json });

function initBody(bytes, extra = {}) {
  return {
    clientRequestId: crypto.randomUUID(),
    name: `file-${crypto.randomBytes(4).toString('hex')}.bin`,
    size: bytes.length,
    sha256: sha256(bytes),
    mimeType: 'application/octet-stream',
    ...extra,
  };
}

async function putPart(url, bytes, headers = {}) {
  return s.request(url, { method: 'PUT', body: bytes, headers });
}

// Uploads every part of `bytes` for an opened session; answers the complete list.
async function sendParts(session, bytes) {
  const numbers = Array.from({ length: session.totalParts }, (_, i) => i + 1);
  const presigned = (await post(`/uploads/${session.sessionId}/parts`, { partNumbers: numbers })).json().parts;
  const parts = [];
  for (const { partNumber, url } of presigned) {
    const chunk = bytes.subarray((partNumber - 1) * session.partSize, partNumber * session.partSize);
    const res = await putPart(url, chunk);
    assert.equal(res.status, 200, res.text());
    assert.match(res.headers.etag, /^"[0-9a-f]{32}"$/);
    parts.push({ partNumber, etag: res.headers.etag });
  }
  return parts;
}

describe('multipart upload', () => {
  test('init -> presign -> PUT parts -> complete; ranged and whole downloads equal the source', async () => {
    const bytes = crypto.randomBytes(3 * 256 * KiB + 12345);
    const init = await post('/uploads/init', initBody(bytes, { name: '视频 素材.bin' }));
    assert.equal(init.status, 200, init.text());
    const session = init.json();
    assert.equal(session.instant, false);
    assert.equal(session.partSize, 256 * KiB);
    assert.equal(session.totalParts, 4);
    assert.equal(session.presignExpires, 3600);

    assert.deepEqual((await api(`/uploads/${session.sessionId}/parts`)).json(), { parts: [] });
    const parts = await sendParts(session, bytes);
    const held = (await api(`/uploads/${session.sessionId}/parts`)).json().parts;
    assert.deepEqual(held.map((p) => [p.partNumber, p.etag]), parts.map((p) => [p.partNumber, p.etag]));

    // Completing reserves nothing more: the usage counts the stored bytes.
    const before = (await api('/files/usage')).json();
    assert.equal(before.reservedBytes, String(bytes.length));
    const done = await post(`/uploads/${session.sessionId}/complete`, { parts: [...parts].reverse() });
    assert.equal(done.status, 200, done.text());
    const { node } = done.json();
    assert.equal(node.name, '视频 素材.bin');
    assert.equal(node.size, String(bytes.length));
    assert.equal(node.type, 'FILE');
    const usage = (await api('/files/usage')).json();
    assert.equal(usage.reservedBytes, '0');
    assert.equal(BigInt(usage.usedBytes) - BigInt(before.usedBytes), BigInt(bytes.length));

    const { url } = (await api(`/files/${node.id}/download-url`)).json();
    const whole = await s.request(url);
    assert.equal(whole.status, 200);
    assert.equal(whole.headers['content-length'], String(bytes.length));
    assert.match(whole.headers['content-disposition'], /filename\*=UTF-8''%E8%A7%86%E9%A2%91%20%E7%B4%A0%E6%9D%90\.bin/);
    assert.ok(whole.body.equals(bytes));

    // A resumed download: the rest from an offset, as the download command asks for it.
    const offset = 300000;
    const tail = await s.request(url, { headers: { range: `bytes=${offset}-` } });
    assert.equal(tail.status, 206);
    assert.equal(tail.headers['content-range'], `bytes ${offset}-${bytes.length - 1}/${bytes.length}`);
    assert.ok(Buffer.concat([whole.body.subarray(0, offset), tail.body]).equals(bytes));

    const { url: access } = (await api(`/files/${node.id}/access-url`)).json();
    const middle = await s.request(access, { headers: { range: 'bytes=1000-1999' } });
    assert.equal(middle.status, 206);
    assert.ok(middle.body.equals(bytes.subarray(1000, 2000)));
  });

  test('content the service already holds is stored at once (instant), without any part', async () => {
    const bytes = crypto.randomBytes(300 * KiB);
    const first = (await post('/uploads/init', initBody(bytes))).json();
    await post(`/uploads/${first.sessionId}/complete`, { parts: await sendParts(first, bytes) });

    const again = await post('/uploads/init', initBody(bytes, { name: 'copy.bin' }));
    assert.equal(again.status, 200);
    const answer = again.json();
    assert.equal(answer.instant, true);
    assert.equal(answer.node.name, 'copy.bin');
    assert.equal(answer.node.size, String(bytes.length));
    const { url } = (await api(`/files/${answer.node.id}/download-url`)).json();
    assert.ok((await s.request(url)).body.equals(bytes));
  });

  test('an empty file opens a session and completes with no parts', async () => {
    const empty = Buffer.alloc(0);
    const session = (await post('/uploads/init', initBody(empty))).json();
    assert.equal(session.totalParts, 1);
    const done = await post(`/uploads/${session.sessionId}/complete`, { parts: [] });
    assert.equal(done.status, 200, done.text());
    const { url } = (await api(`/files/${done.json().node.id}/download-url`)).json();
    const res = await s.request(url);
    assert.equal(res.status, 200);
    assert.equal(res.body.length, 0);
  });

  test('repeating init with the same request id continues the session; other content is a conflict', async () => {
    const bytes = crypto.randomBytes(600 * KiB);
    const body = initBody(bytes);
    const first = (await post('/uploads/init', body)).json();
    const parts = await sendParts(first, bytes);
    const second = (await post('/uploads/init', body)).json();
    assert.equal(second.sessionId, first.sessionId);

    const other = await post('/uploads/init', { ...body, sha256: sha256(Buffer.from('other')) });
    assert.equal(other.status, 409);
    assert.equal(other.json().code, 'UPLOAD_INIT_ID_CONFLICT');

    await post(`/uploads/${first.sessionId}/complete`, { parts });
    // After completion the same request is answered with the stored node.
    const after = (await post('/uploads/init', body)).json();
    assert.equal(after.instant, true);

    const aborted = initBody(crypto.randomBytes(10));
    const opened = (await post('/uploads/init', aborted)).json();
    assert.equal((await api(`/uploads/${opened.sessionId}`, { method: 'DELETE' })).status, 204);
    const ended = await post('/uploads/init', aborted);
    assert.equal(ended.status, 409);
    assert.equal(ended.json().code, 'UPLOAD_INIT_SESSION_ENDED');
  });

  test('complete refuses missing parts, wrong ETags and content that differs from the declared digest', async () => {
    const bytes = crypto.randomBytes(520 * KiB);
    const session = (await post('/uploads/init', initBody(bytes))).json();
    const parts = await sendParts(session, bytes);

    const missing = await post(`/uploads/${session.sessionId}/complete`, { parts: parts.slice(1) });
    assert.equal(missing.status, 400);
    assert.equal(missing.json().code, 'UPLOAD_PARTS_INCOMPLETE');
    assert.deepEqual(missing.json().params.missing, [1]);

    const wrongEtag = await post(`/uploads/${session.sessionId}/complete`, {
      parts: parts.map((p, i) => (i === 0 ? { ...p, etag: '"00000000000000000000000000000000"' } : p)),
    });
    assert.equal(wrongEtag.status, 400);
    assert.equal(wrongEtag.json().code, 'UPLOAD_PART_MISMATCH');

    // Same sizes, other bytes: the assembled object fails the digest check.
    const lie = crypto.randomBytes(bytes.length);
    const liar = (await post('/uploads/init', initBody(lie, { sha256: sha256(bytes) }))).json();
    const liarParts = await sendParts(liar, lie);
    const refused = await post(`/uploads/${liar.sessionId}/complete`, { parts: liarParts });
    assert.equal(refused.status, 422);
    assert.equal(refused.json().code, 'UPLOAD_HASH_MISMATCH');
  });

  test('object storage refuses a part of the wrong length and a part number outside the session', async () => {
    const bytes = crypto.randomBytes(300 * KiB);
    const session = (await post('/uploads/init', initBody(bytes))).json();
    const [p1, p2] = (await post(`/uploads/${session.sessionId}/parts`, { partNumbers: [1, 2] })).json().parts;
    const short = await putPart(p1.url, bytes.subarray(0, 1000));
    assert.equal(short.status, 400);
    assert.match(short.text(), /<Code>InvalidPartSize<\/Code>/);
    const last = await putPart(p2.url, bytes.subarray(256 * KiB));
    assert.equal(last.status, 200);

    const beyond = await post(`/uploads/${session.sessionId}/parts`, { partNumbers: [3] });
    assert.equal(beyond.status, 400);
    assert.equal(beyond.json().code, 'VALIDATION_FAILED');
  });

  test('init validates its body and the quota', async () => {
    const bad = await post('/uploads/init', { clientRequestId: '', name: 'x', size: -1, sha256: 'ABC' });
    assert.equal(bad.status, 400);
    const body = bad.json();
    assert.equal(body.code, 'VALIDATION_FAILED');
    assert.ok(Array.isArray(body.message) && body.message.length === 3);

    const badName = await post('/uploads/init', initBody(Buffer.from('x'), { name: 'CON.txt' }));
    assert.equal(badName.json().code, 'INVALID_NAME');
    assert.deepEqual(badName.json().params, { reason: 'reserved' });

    const huge = await post('/uploads/init', { ...initBody(Buffer.from('x')), size: 10 * 1024 ** 4 });
    assert.equal(huge.status, 413);
    assert.equal(huge.json().code, 'QUOTA_EXCEEDED');
  });

  test('another user cannot see or use the session', async () => {
    const bytes = crypto.randomBytes(1000);
    const session = (await post('/uploads/init', initBody(bytes))).json();
    const { api: other } = await s.signedIn('test2');
    const res = await other(`/uploads/${session.sessionId}/parts`);
    assert.equal(res.status, 404);
    assert.equal(res.json().code, 'UPLOAD_NOT_FOUND');
  });
});
