// Files and folders, listing, search, moves, trash, usage and shares.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { startTestStandin } from './helpers.js';

let s;
let api;
before(async () => { s = await startTestStandin(); });
after(() => s.close());
beforeEach(async () => {
  await s.hooks('/reset', { method: 'POST' });
  ({ api } = await s.signedIn('test'));
});

const post = (path, json) => api(path, { method: 'POST', json });
const folder = async (name, parentId) => (await post('/files/folders', parentId ? { name, parentId } : { name })).json();
const file = async (name, text, parentId, mimeType = 'text/plain') => {
  const q = new URLSearchParams({ name, mimeType, ...(parentId ? { parentId } : {}) });
  const res = await s.hooks(`/users/test/files?${q}`, { method: 'POST', body: Buffer.from(text) });
  assert.equal(res.status, 201, res.text());
  return res.json();
};
const names = (res) => res.json().items.map((n) => n.name);

describe('files and folders', () => {
  test('folders nest; nodes carry path, type, size as decimal text and protection', async () => {
    const a = await folder('A');
    const b = await folder('B', a.id);
    const f = await file('notes.txt', 'hello', b.id);
    assert.equal(b.path, '/A/B');
    assert.equal(f.path, '/A/B/notes.txt');
    assert.equal(f.size, '5');
    assert.equal(f.type, 'FILE');
    assert.equal(a.protected, false);
    const listed = (await api(`/files?skip=0&take=50&parentId=${b.id}`)).json();
    assert.deepEqual(listed.items.map((n) => n.id), [f.id]);
    assert.equal(listed.total, 1);

    const gone = await api('/files?parentId=00000000-0000-0000-0000-000000000000');
    assert.equal(gone.status, 404);
    assert.equal(gone.json().code, 'NODE_NOT_FOUND');
  });

  test('offset pages, sort keys, order and folders first', async () => {
    for (const n of ['b.txt', 'a.txt', 'c.txt']) await file(n, n.repeat(n === 'c.txt' ? 3 : 1));
    await folder('z-folder');
    const page = async (q) => api(`/files?${q}`);
    assert.deepEqual(names(await page('sort=name&order=asc')), ['a.txt', 'b.txt', 'c.txt', 'z-folder']);
    assert.deepEqual(names(await page('sort=name&order=asc&foldersFirst=true')), ['z-folder', 'a.txt', 'b.txt', 'c.txt']);
    assert.deepEqual(names(await page('sort=size&order=desc&foldersFirst=true')).slice(0, 2), ['z-folder', 'c.txt']);
    assert.deepEqual(names(await page('sort=createdAt&order=desc')), ['z-folder', 'c.txt', 'a.txt', 'b.txt']);
    const second = (await page('sort=name&order=asc&skip=2&take=2')).json();
    assert.deepEqual(second.items.map((n) => n.name), ['c.txt', 'z-folder']);
    assert.equal(second.total, 4);
    assert.equal((await page('take=0')).status, 400);
    assert.equal((await page('sort=colour')).status, 400);
  });

  test('search: match modes, categories, cursor pages and the node path', async () => {
    const docs = await folder('Docs');
    await file('report-2024.pdf', 'pdf', docs.id, 'application/pdf');
    await file('photo.JPG', 'jpg', null, 'image/jpeg');
    await file('2024-summary.txt', 'txt');
    await folder('2024 archive');
    const search = (q) => api(`/files?skip=0&take=50&${q}`);
    assert.deepEqual(names(await search('q=2024&match=contains&category=all&sort=name&order=asc')).sort(),
      ['2024 archive', '2024-summary.txt', 'report-2024.pdf']);
    assert.deepEqual(names(await search('q=2024&match=prefix&category=all')).sort(), ['2024 archive', '2024-summary.txt']);
    assert.deepEqual(names(await search('q=.pdf&match=suffix&category=all')), ['report-2024.pdf']);
    assert.deepEqual(names(await search('category=image')), ['photo.JPG']);
    assert.deepEqual(names(await search('category=folder&sort=name&order=asc')), ['2024 archive', 'Docs']);
    assert.deepEqual(names(await search('q=%20%20photo%20&category=all')), ['photo.JPG']);
    const found = (await search('q=report&category=document')).json().items[0];
    assert.equal(found.path, '/Docs/report-2024.pdf');

    const first = (await api('/files?skip=0&take=2&q=&category=all&sort=name&order=asc')).json();
    assert.equal(first.total, 5);
    assert.ok(first.nextCursor);
    const next = (await api(`/files?skip=0&take=2&q=&category=all&sort=name&order=asc&cursor=${first.nextCursor}`)).json();
    const last = (await api(`/files?skip=0&take=2&q=&category=all&sort=name&order=asc&cursor=${next.nextCursor}`)).json();
    assert.equal(last.nextCursor, null);
    const all = [...first.items, ...next.items, ...last.items].map((n) => n.name);
    assert.equal(new Set(all).size, 5);
    const reused = await api(`/files?skip=0&take=2&q=x&category=all&cursor=${first.nextCursor}`);
    assert.equal(reused.status, 400);
    assert.equal(reused.json().code, 'INVALID_CURSOR');
  });

  test('names: the node name rule, automatic renaming on create, conflicts on rename and move', async () => {
    for (const [name, reason] of [['', 'required'], ['a/b', 'characters'], ['..', 'dot'], ['x.', 'trailing'], ['lpt3.txt', 'reserved'], ['x'.repeat(256), 'length']]) {
      const res = await post('/files/folders', { name });
      assert.equal(res.status, 400, name);
      assert.equal(res.json().params.reason, reason, name);
    }
    const first = await folder('Same');
    const second = await folder('Same');
    assert.equal(second.name, 'Same (1)');
    const f1 = await file('a.txt', '1');
    const f2 = await file('a.txt', '2');
    assert.equal(f2.name, 'a (1).txt');

    const clash = await api(`/files/${f2.id}`, { method: 'PATCH', json: { name: 'a.txt' } });
    assert.equal(clash.status, 409);
    assert.equal(clash.json().code, 'NAME_CONFLICT');
    const renamed = await api(`/files/${f2.id}`, { method: 'PATCH', json: { name: 'b.txt' } });
    assert.equal(renamed.json().name, 'b.txt');

    await file('a.txt', '3', first.id);
    const moveClash = await post(`/files/${f1.id}/move`, { parentId: first.id });
    assert.equal(moveClash.status, 409);
    const into = await post(`/files/${second.id}/move`, { parentId: first.id });
    assert.equal(into.json().path, '/Same/Same (1)');
    const cycle = await post(`/files/${first.id}/move`, { parentId: second.id });
    assert.equal(cycle.status, 400);
    assert.equal(cycle.json().code, 'MOVE_INTO_SELF');
  });

  test('moving several nodes reports each one', async () => {
    const target = await folder('Target');
    const x = await file('x.txt', 'x');
    const y = await file('y.txt', 'y');
    await file('y.txt', 'other', target.id);
    const res = (await post('/files/move', { ids: [x.id, y.id, 'missing'], parentId: target.id })).json();
    assert.equal(res.moved, 1);
    assert.deepEqual(res.items.map((i) => i.ok), [true, false, false]);
    assert.equal(res.items[0].node.parentId, target.id);
    assert.equal(typeof res.items[1].error, 'string');
  });

  test('protected folders can be listed and shared but not renamed, moved or deleted', async () => {
    const res = await s.hooks('/users/test/folders', { method: 'POST', json: { name: '共享资料', protectedRole: 'system' } });
    const p = res.json();
    assert.equal(p.protected, true);
    assert.equal(p.protectedRole, 'system');
    for (const [method, path, json] of [['PATCH', `/files/${p.id}`, { name: 'x' }], ['POST', `/files/${p.id}/move`, { parentId: null }], ['DELETE', `/files/${p.id}`]]) {
      const r = await api(path, { method, json });
      assert.equal(r.status, 403, method);
      assert.equal(r.json().code, 'NODE_PROTECTED');
    }
    assert.equal((await post('/shares', { nodeId: p.id, password: null, expiresAt: null, allowDownload: true })).status, 201);
  });

  test('trash: delete, list, restore (to the root when the parent is gone), purge one, several, all; usage follows', async () => {
    const dir = await folder('Dir');
    const inner = await file('inner.bin', '12345', dir.id);
    const loose = await file('loose.bin', '123');
    await file('other.bin', '1234567');
    assert.equal((await api('/files/usage')).json().usedBytes, '15');

    assert.equal((await api(`/files/${inner.id}`, { method: 'DELETE' })).status, 204);
    assert.equal((await api(`/files/${dir.id}`, { method: 'DELETE' })).status, 204);
    assert.equal((await api(`/files/${loose.id}`, { method: 'DELETE' })).status, 204);
    const trash = (await api('/files/trash?skip=0&take=50')).json();
    assert.deepEqual(trash.items.map((n) => n.name), ['loose.bin', 'Dir', 'inner.bin']);
    assert.ok(trash.items.every((n) => n.deletedAt));
    assert.equal((await api('/files/usage')).json().usedBytes, '15', 'trash still counts');
    assert.deepEqual(names(await api('/files')), ['other.bin']);

    const restored = (await post(`/files/${inner.id}/restore`)).json();
    assert.equal(restored.parentId, null);
    assert.equal(restored.path, '/inner.bin');

    const one = (await api(`/files/trash/${loose.id}`, { method: 'DELETE' })).json();
    assert.deepEqual(one, { affected: 1, freedBytes: '3' });
    const batch = (await post('/files/trash/purge', { nodeIds: [dir.id, 'unknown'] })).json();
    assert.deepEqual(batch, { affected: 1, freedBytes: '0' });
    const sub = await file('sub.bin', '99');
    await api(`/files/${sub.id}`, { method: 'DELETE' });
    const all = (await post('/files/trash/purge', { all: true })).json();
    assert.deepEqual(all, { affected: 1, freedBytes: '2' });
    const usage = (await api('/files/usage')).json();
    assert.equal(usage.usedBytes, '12');
    assert.equal(BigInt(usage.freeBytes), BigInt(usage.quotaBytes) - 12n);
    assert.equal(usage.organization, null);

    const notTrashed = await api(`/files/trash/${inner.id}`, { method: 'DELETE' });
    assert.equal(notTrashed.status, 404);
    assert.equal(notTrashed.json().code, 'NOT_IN_TRASH');
  });

  test('usage past the quota reports the overage', async () => {
    await file('big.bin', 'x'.repeat(100));
    await s.hooks('/users/test', { method: 'PATCH', json: { quotaBytes: 40 } });
    const usage = (await api('/files/usage')).json();
    assert.equal(usage.freeBytes, '-60');
    assert.equal(usage.personalOverBytes, '60');
  });

  test('nodes of other users are not found', async () => {
    const mine = await folder('Mine');
    const { api: other } = await s.signedIn('test2');
    for (const [method, path] of [['GET', `/files?parentId=${mine.id}`], ['PATCH', `/files/${mine.id}`], ['DELETE', `/files/${mine.id}`]]) {
      const r = await other(path, { method, json: method === 'PATCH' ? { name: 'x' } : undefined });
      assert.equal(r.status, 404, `${method} ${path}`);
    }
  });
});

describe('previews', () => {
  test('one preview lease per node and group until released', async () => {
    const f = await file('pic.png', 'png', null, 'image/png');
    const first = (await post(`/files/${f.id}/preview/lease`, { group: 'cloud' })).json();
    assert.equal(first.acquired, true);
    assert.deepEqual((await post(`/files/${f.id}/preview/lease`, { group: 'cloud' })).json(), { acquired: false, token: null });
    assert.equal((await api(`/files/${f.id}/preview/lease`, { method: 'DELETE', json: { group: 'cloud', token: 'wrong' } })).status, 409);
    assert.equal((await api(`/files/${f.id}/preview/lease`, { method: 'DELETE', json: { group: 'cloud', token: first.token } })).status, 204);
    assert.equal((await post(`/files/${f.id}/preview/lease`, { group: 'cloud' })).json().acquired, true);
  });

  test('the failure record is stored as sent', async () => {
    const f = await file('clip.mp4', 'mp4', null, 'video/mp4');
    const res = await api(`/files/${f.id}/preview`, { method: 'PATCH', json: { preview: { v: 1, status: 'none' } } });
    assert.deepEqual(res.json().preview, { v: 1, status: 'none' });
  });
});

describe('shares', () => {
  test('create with access code, start and expiry; list with counts and filter; credentials; revoke', async () => {
    const f = await file('share-me.txt', 'content');
    const d = await folder('Shared dir');
    const plain = (await post('/shares', { nodeId: f.id, password: '123456', expiresAt: null, allowDownload: true })).json();
    assert.equal(plain.status, 'ACTIVE');
    assert.equal(plain.hasPassword, true);
    assert.equal(plain.password, '123456');
    assert.equal(plain.rootType, 'FILE');
    assert.equal(plain.file.id, f.id);
    assert.match(plain.token, /^[A-Za-z0-9_-]{16,}$/);

    const later = new Date(Date.now() + 3600_000).toISOString();
    const muchLater = new Date(Date.now() + 7200_000).toISOString();
    const pending = (await post('/shares', { nodeId: d.id, password: null, startsAt: later, expiresAt: muchLater, allowDownload: false })).json();
    assert.equal(pending.status, 'PENDING');
    assert.equal(pending.password, null);
    assert.equal(pending.file, null);

    const cases = [
      [{ nodeId: f.id, password: '12345', expiresAt: null, allowDownload: true }, 'SHARE_PASSWORD_INVALID'],
      [{ nodeId: f.id, password: null, startsAt: muchLater, expiresAt: later, allowDownload: true }, 'SHARE_TIME_ORDER'],
      [{ nodeId: f.id, password: null, expiresAt: '2000-01-01T00:00:00Z', allowDownload: true }, 'SHARE_TIME_INVALID'],
    ];
    for (const [body, code] of cases) {
      const r = await post('/shares', body);
      assert.equal(r.status, 400, code);
      assert.equal(r.json().code, code);
    }

    assert.deepEqual((await api(`/shares/${plain.id}/copy`)).json(), { password: '123456' });
    const current = (await post('/shares/current', { nodeIds: [f.id, d.id] })).json();
    assert.deepEqual(current.items.map((x) => x.id).sort(), [plain.id, pending.id].sort());
    assert.equal((await api(`/shares/node/${f.id}/active`)).json().items.length, 1);

    assert.equal((await api(`/shares/${plain.id}`, { method: 'DELETE' })).status, 204);
    const list = (await api('/shares?skip=0&take=50')).json();
    assert.equal(list.total, 2);
    assert.deepEqual(list.counts, { ALL: 2, PENDING: 1, ACTIVE: 0, EXPIRED: 0, REVOKED: 1, BLOCKED: 0, SOURCE_MISSING: 0 });
    const revoked = (await api('/shares?skip=0&take=50&status=REVOKED')).json();
    assert.deepEqual(revoked.items.map((x) => x.id), [plain.id]);
    assert.ok(revoked.items[0].revokedAt);
    assert.equal((await post('/shares/current', { nodeIds: [f.id] })).json().items.length, 0);
  });

  test('source missing, blocked and unreadable codes', async () => {
    const f = await file('gone.txt', 'bye');
    const share = (await post('/shares', { nodeId: f.id, password: '654321', expiresAt: null, allowDownload: true })).json();
    await s.hooks(`/shares/${share.id}/forget-code`, { method: 'POST' });
    const copied = (await api(`/shares/${share.id}/copy`)).json();
    assert.equal(copied.password, null);
    await api(`/files/${f.id}`, { method: 'DELETE' });
    assert.equal((await api('/shares?status=SOURCE_MISSING')).json().total, 1);

    const g = await file('blocked.txt', 'b');
    const other = (await post('/shares', { nodeId: g.id, password: null, expiresAt: null, allowDownload: true })).json();
    await s.hooks(`/shares/${other.id}/block`, { method: 'POST', json: { reason: '涉嫌违规' } });
    const blocked = (await api('/shares?status=BLOCKED')).json().items[0];
    assert.equal(blocked.blockedReason, '涉嫌违规');
  });

  test('the public share page asks for the code and counts views and downloads', async () => {
    const f = await file('public.txt', 'public bytes');
    const share = (await post('/shares', { nodeId: f.id, password: '111222', expiresAt: null, allowDownload: true })).json();
    const url = `${s.addresses.webBase}/shares/${encodeURIComponent(share.token)}`;
    assert.match((await s.request(url)).text(), /访问密码/);
    assert.equal((await s.request(`${url}?code=000000`)).status, 403);
    const page = await s.request(`${url}?code=111222`);
    assert.equal(page.status, 200);
    assert.match(page.text(), /public\.txt/);
    const dl = await s.request(`${url}/download`, {
      method: 'POST', body: 'code=111222', headers: { 'content-type': 'application/x-www-form-urlencoded' },
    });
    assert.equal(dl.status, 303);
    assert.equal((await s.request(dl.headers.location)).text(), 'public bytes');
    const listed = (await api('/shares')).json().items[0];
    assert.equal(listed.viewCount, 1);
    assert.equal(listed.downloadCount, 1);
    assert.equal((await s.request(`${s.addresses.webBase}/shares/unknown-token`)).status, 404);
    for (const legal of ['/terms', '/privacy', '/consumer']) {
      assert.equal((await s.request(`${s.addresses.webBase}${legal}`)).status, 200, legal);
    }
  });
});
