// The realtime channel with a Socket.IO client, as the front end connects.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { io } from 'socket.io-client';
import { startTestStandin } from './helpers.js';

let s;
const sockets = [];
before(async () => { s = await startTestStandin(); });
after(async () => {
  for (const socket of sockets) socket.close();
  await s.close();
});

function connect(token, transports = ['websocket', 'polling']) {
  const socket = io(`${s.addresses.realtimeUrl}/files`, {
    path: s.addresses.realtimePath,
    auth: { token },
    transports,
    tryAllTransports: true,
    reconnection: false,
    ca: s.ca,
    forceNew: true,
  });
  sockets.push(socket);
  return socket;
}

const once = (socket, event, ms = 5000) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`no ${event} within ${ms} ms`)), ms);
  socket.once(event, (value) => {
    clearTimeout(timer);
    resolve(value);
  });
});

describe('realtime channel', () => {
  test('a signed-in client receives files:changed on every change of its own files only', async () => {
    const alice = await s.signedIn('test');
    const bob = await s.signedIn('test2');
    const a = connect(alice.tokens.accessToken);
    const b = connect(bob.tokens.accessToken, ['polling']);
    await Promise.all([once(a, 'connect'), once(b, 'connect')]);
    let bobHeard = 0;
    b.on('files:changed', () => { bobHeard += 1; });

    const heard = once(a, 'files:changed');
    const folder = (await alice.api('/files/folders', { method: 'POST', json: { name: '实时' } })).json();
    const event = await heard;
    assert.equal(event.kind, 'files');
    assert.deepEqual(event.nodeIds, [folder.id]);

    const trashed = once(a, 'files:changed');
    await alice.api(`/files/${folder.id}`, { method: 'DELETE' });
    assert.equal((await trashed).kind, 'files');
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(bobHeard, 0);
    a.close();
    b.close();
  });

  test('a missing or invalid token is refused with "unauthorized"', async () => {
    for (const token of ['', 'not-a-token']) {
      const socket = connect(token);
      const err = await once(socket, 'connect_error');
      assert.equal(err.message, 'unauthorized');
    }
  });

  test('expiring the session\'s tokens sends auth:expired and drops the connection', async () => {
    const { tokens } = await s.signedIn('test');
    const socket = connect(tokens.accessToken);
    await once(socket, 'connect');
    const expired = once(socket, 'auth:expired');
    const gone = once(socket, 'disconnect');
    const res = (await s.hooks('/tokens/expire', { method: 'POST', json: { user: 'test' } })).json();
    assert.ok(res.notifiedSockets >= 1);
    assert.deepEqual(await expired, { reason: 'token_expired' });
    assert.equal(await gone, 'io server disconnect');
  });

  test('signing out drops the session\'s connections', async () => {
    const { tokens } = await s.signedIn('test');
    const socket = connect(tokens.accessToken);
    await once(socket, 'connect');
    const gone = once(socket, 'disconnect');
    await s.api('/auth/logout', { method: 'POST', json: { refreshToken: tokens.refreshToken } });
    assert.equal(await gone, 'io server disconnect');
  });

  test('the hooks emit events and can refuse connections', async () => {
    // A user of its own, so no connection of another test receives the event.
    assert.equal((await s.hooks('/users', { method: 'POST', json: { username: 'rt-only' } })).status, 201);
    const { tokens } = await s.signedIn('rt-only');
    const socket = connect(tokens.accessToken);
    await once(socket, 'connect');
    const account = once(socket, 'files:changed');
    const emitted = (await s.hooks('/realtime/emit', { method: 'POST', json: { user: 'rt-only', event: 'files:changed', payload: { kind: 'account' } } })).json();
    assert.equal(emitted.delivered, 1);
    assert.deepEqual(await account, { kind: 'account' });

    await s.hooks('/settings', { method: 'PATCH', json: { realtimeRefuse: 'maintenance' } });
    try {
      const refused = connect(tokens.accessToken);
      assert.equal((await once(refused, 'connect_error')).message, 'maintenance');
    } finally {
      await s.hooks('/settings', { method: 'PATCH', json: { realtimeRefuse: null } });
    }
  });
});
