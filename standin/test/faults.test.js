// Fault rules set through the hooks, and the request log.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import https from 'node:https';
import { after, before, beforeEach, describe, test } from 'node:test';
import { sha256, startTestStandin } from './helpers.js';

let s;
let api;
let file;
before(async () => {
  s = await startTestStandin();
  ({ api } = await s.signedIn('test'));
  const bytes = crypto.randomBytes(64 * 1024);
  file = { bytes, node: (await s.hooks('/users/test/files?name=f.bin', { method: 'POST', body: bytes })).json() };
});
after(() => s.close());
beforeEach(() => s.hooks('/faults', { method: 'DELETE' }));

const fault = async (spec) => {
  const res = await s.hooks('/faults', { method: 'POST', json: spec });
  assert.equal(res.status, 201, res.text());
  return res.json();
};
const downloadUrl = async () => (await api(`/files/${file.node.id}/download-url`)).json().url;

async function openSession(bytes, partSize) {
  await s.hooks('/settings', { method: 'PATCH', json: { partSizeBytes: partSize } });
  const init = await api('/uploads/init', {
    method: 'POST',
    json: { clientRequestId: crypto.randomUUID(), name: 'p.bin', size: bytes.length, sha256: sha256(bytes), mimeType: 'application/octet-stream' },
  });
  return init;
}

describe('faults', () => {
  test('the next N part PUTs fail with a status, then parts go through again', async () => {
    const bytes = crypto.randomBytes(2048);
    const session = (await openSession(bytes, 1024)).json();
    const rule = await fault({ match: { kind: 'storage.partPut' }, action: { status: 503 }, times: 2 });
    const { parts } = (await api(`/uploads/${session.sessionId}/parts`, { method: 'POST', json: { partNumbers: [1] } })).json();
    const statuses = [];
    for (let i = 0; i < 3; i++) statuses.push((await s.request(parts[0].url, { method: 'PUT', body: bytes.subarray(0, 1024) })).status);
    assert.deepEqual(statuses, [503, 503, 200]);
    const [listed] = (await s.hooks('/faults')).json().faults;
    assert.equal(listed.id, rule.id);
    assert.equal(listed.fired, 2);
  });

  test('an API route by method and path pattern, with the service error format', async () => {
    await fault({ match: { method: 'POST', path: '/v1/uploads/*/complete' }, action: { status: 409, code: 'UPLOAD_COMPLETING', message: '服务端正在完成上传' } });
    const res = await api('/uploads/whatever/complete', { method: 'POST', json: { parts: [] }, headers: { origin: 'tessaro://localhost' } });
    assert.equal(res.status, 409);
    assert.equal(res.json().code, 'UPLOAD_COMPLETING');
    assert.equal(res.headers['access-control-allow-origin'], 'tessaro://localhost', 'a page can read the injected failure');
    // Spent: the same request now reaches the service.
    assert.equal((await api('/uploads/whatever/complete', { method: 'POST', json: { parts: [] } })).json().code, 'UPLOAD_NOT_FOUND');
  });

  test('a JSON answer can be changed (a wrong part count in the init answer)', async () => {
    await fault({ match: { path: '/v1/uploads/init' }, action: { jsonPatch: { totalParts: 99 } } });
    const init = (await openSession(crypto.randomBytes(100), 1024)).json();
    assert.equal(init.totalParts, 99);
    assert.equal(init.partSize, 1024);
  });

  test('an answer header can be removed (a part PUT without ETag)', async () => {
    const bytes = crypto.randomBytes(10);
    const session = (await openSession(bytes, 1024)).json();
    const { parts } = (await api(`/uploads/${session.sessionId}/parts`, { method: 'POST', json: { partNumbers: [1] } })).json();
    await fault({ match: { kind: 'storage.partPut' }, action: { headers: { etag: null } } });
    const res = await s.request(parts[0].url, { method: 'PUT', body: bytes });
    assert.equal(res.status, 200);
    assert.equal(res.headers.etag, undefined);
  });

  test('a download cut after N bytes ends the connection with exactly those bytes', async () => {
    await fault({ match: { kind: 'storage.get' }, action: { cutAfterBytes: 1000 } });
    const err = await s.request(await downloadUrl()).then(
      (res) => ({ received: res.body, complete: res.complete }),
      (e) => ({ received: e.received }),
    );
    assert.equal(err.complete ?? false, false);
    assert.equal(err.received.length, 1000);
    assert.ok(err.received.equals(file.bytes.subarray(0, 1000)));
  });

  test('range misbehaviour: ignored, shifted, mislabelled', async () => {
    const url = await downloadUrl();
    await fault({ match: { kind: 'storage.get' }, action: { ignoreRange: true } });
    const whole = await s.request(url, { headers: { range: 'bytes=100-' } });
    assert.equal(whole.status, 200);
    assert.equal(whole.body.length, file.bytes.length);

    await fault({ match: { kind: 'storage.get' }, action: { rangeShift: 10 } });
    const shifted = await s.request(url, { headers: { range: 'bytes=100-199' } });
    assert.equal(shifted.headers['content-range'], `bytes 110-209/${file.bytes.length}`);
    assert.ok(shifted.body.equals(file.bytes.subarray(110, 210)));

    await fault({ match: { kind: 'storage.get' }, action: { contentRange: 'bytes 0-99/1' } });
    const mislabelled = await s.request(url, { headers: { range: 'bytes=100-199' } });
    assert.equal(mislabelled.headers['content-range'], 'bytes 0-99/1');
    assert.ok(mislabelled.body.equals(file.bytes.subarray(100, 200)));
  });

  test('slow answers: a delay before the answer and a throttled body', async () => {
    await fault({ match: { path: '/v1/health' }, action: { delayMs: 300 } });
    let t = Date.now();
    assert.equal((await s.api('/health')).status, 200);
    assert.ok(Date.now() - t >= 290);

    await fault({ match: { kind: 'storage.get' }, action: { throttleBytesPerSec: 256 * 1024 } });
    t = Date.now();
    const res = await s.request(await downloadUrl());
    assert.ok(res.body.equals(file.bytes));
    assert.ok(Date.now() - t >= 200, 'about 250 ms for 64 KiB');
  });

  test('hang and drop: no answer at all', async () => {
    await fault({ match: { path: '/v1/health' }, action: { hang: true } });
    const hung = await new Promise((resolve) => {
      const req = https.get(`${s.addresses.apiBase}/health`, { agent: false, ca: s.ca, timeout: 300 }, () => resolve('answered'));
      req.on('timeout', () => { req.destroy(); resolve('timeout'); });
      req.on('error', () => {});
    });
    assert.equal(hung, 'timeout');

    await fault({ match: { path: '/v1/health' }, action: { drop: true } });
    await assert.rejects(s.request(`${s.addresses.apiBase}/health`, { agent: new https.Agent({ ca: s.ca }) }));
  });

  test('a share of matching requests with a seed, after skipping the first ones', async () => {
    await fault({ match: { path: '/v1/health' }, action: { status: 500 }, times: null, probability: 0.5, seed: 7, skip: 2 });
    const statuses = [];
    for (let i = 0; i < 30; i++) statuses.push((await s.api('/health')).status);
    assert.deepEqual(statuses.slice(0, 2), [200, 200]);
    const failed = statuses.filter((x) => x === 500).length;
    assert.ok(failed > 5 && failed < 25, `failed ${failed} of 28`);
    const [rule] = (await s.hooks('/faults')).json().faults;
    assert.equal(rule.fired, failed);
    assert.equal(rule.hits, 30);
  });

  test('malformed rules are refused', async () => {
    for (const spec of [{ action: { status: 42 } }, { match: { colour: 'x' } }, { action: { explode: true } }, { times: -1 }, { probability: 2 }]) {
      assert.equal((await s.hooks('/faults', { method: 'POST', json: spec })).status, 400, JSON.stringify(spec));
    }
  });
});

describe('request log', () => {
  test('records kind, status and the JSON body, filterable, hooks excluded', async () => {
    const since = (await s.hooks('/requests?kind=none')).json().lastSeq;
    await s.api('/telemetry/errors', { method: 'POST', json: { events: [{ message: 'boom' }] } });
    await s.request(await downloadUrl(), { headers: { range: 'bytes=0-9' } });
    const all = (await s.hooks(`/requests?since=${since}`)).json().entries;
    assert.deepEqual(all.map((e) => e.kind), ['api', 'api', 'storage.get']);
    const telemetry = all[0];
    assert.equal(telemetry.path, '/v1/telemetry/errors');
    assert.equal(telemetry.status, 202);
    assert.deepEqual(telemetry.body, { events: [{ message: 'boom' }] });
    const storage = (await s.hooks(`/requests?since=${since}&kind=storage`)).json().entries;
    assert.equal(storage.length, 1);
    assert.equal(storage[0].headers.range, 'bytes=0-9');
    assert.equal(storage[0].status, 206);
    assert.equal(storage[0].bytesOut, 10);
    assert.equal(all[1].userId, s.addresses.users.find((u) => u.username === 'test').id);
  });

  test('tells which requests opened their connection', async () => {
    const since = (await s.hooks('/requests?kind=none')).json().lastSeq;
    const kept = new https.Agent({ ca: s.ca, keepAlive: true, maxSockets: 1 });
    const closing = new https.Agent({ ca: s.ca, keepAlive: false });
    try {
      for (const agent of [kept, kept, closing, closing]) await s.request(`${s.addresses.apiBase}/health`, { agent });
    } finally {
      kept.destroy();
      closing.destroy();
    }
    const entries = (await s.hooks(`/requests?since=${since}`)).json().entries;
    assert.deepEqual(entries.map((e) => e.newConnection), [true, false, true, true]);
  });
});
