// Token renewal, sign-out, expiring access tokens, and who may reach the hooks.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startTestStandin } from './helpers.js';

let s;
before(async () => { s = await startTestStandin(); });
after(() => s.close());

const bearer = (token) => ({ authorization: `Bearer ${token}` });
const me = (token) => s.api('/auth/me', { headers: bearer(token) });
const refresh = (refreshToken) => s.api('/auth/refresh', { method: 'POST', json: { refreshToken } });

describe('tokens', () => {
  test('refresh rotates the pair; the old refresh token is refused once its grace has passed', async () => {
    const { tokens } = await s.signedIn('test');
    const r1 = await refresh(tokens.refreshToken);
    assert.equal(r1.status, 200);
    const next = r1.json();
    assert.deepEqual(Object.keys(next), ['accessToken', 'refreshToken']);
    assert.notEqual(next.refreshToken, tokens.refreshToken);
    assert.equal((await me(next.accessToken)).status, 200);

    // A lost answer: the previous token may be presented once more right away.
    const retry = await refresh(tokens.refreshToken);
    assert.equal(retry.status, 200);
    // The token before that is a replay: the session ends for everyone.
    const replay = await refresh(tokens.refreshToken);
    assert.equal(replay.status, 401);
    assert.equal(replay.json().code, 'REFRESH_REUSED');
    assert.equal((await refresh(retry.json().refreshToken)).status, 401);
    assert.equal((await me(retry.json().accessToken)).status, 401);
  });

  test('logout ends the session: its access and refresh tokens stop working', async () => {
    const { tokens } = await s.signedIn('test');
    const out = await s.api('/auth/logout', { method: 'POST', json: { refreshToken: tokens.refreshToken } });
    assert.equal(out.status, 204);
    const after = await me(tokens.accessToken);
    assert.equal(after.status, 401);
    assert.equal(after.json().code, 'SESSION_ENDED');
    assert.equal((await refresh(tokens.refreshToken)).status, 401);
    // Signing out twice, or with an unknown token, is not an error.
    assert.equal((await s.api('/auth/logout', { method: 'POST', json: { refreshToken: tokens.refreshToken } })).status, 204);
  });

  test('expiring access tokens by hook gives 401 until a refresh; refresh still works', async () => {
    const { tokens } = await s.signedIn('test2');
    await s.hooks('/tokens/expire', { method: 'POST', json: { user: 'test2' } });
    const res = await me(tokens.accessToken);
    assert.equal(res.status, 401);
    assert.equal(res.json().code, 'TOKEN_EXPIRED');
    const renewed = await refresh(tokens.refreshToken);
    assert.equal(renewed.status, 200);
    assert.equal((await me(renewed.json().accessToken)).status, 200);
  });

  test('short-lived access tokens expire by themselves', async () => {
    await s.hooks('/settings', { method: 'PATCH', json: { accessTokenTtlSec: 1 } });
    const { tokens } = await s.signedIn('test');
    await s.hooks('/settings', { method: 'PATCH', json: { accessTokenTtlSec: 3600 } });
    assert.equal((await me(tokens.accessToken)).status, 200);
    await new Promise((r) => setTimeout(r, 2100));
    const late = await me(tokens.accessToken);
    assert.equal(late.status, 401);
    assert.equal(late.json().code, 'TOKEN_EXPIRED');
  });

  test('requests without or with a malformed token get the error body format', async () => {
    for (const headers of [{}, { authorization: 'Bearer nope' }, { authorization: 'Basic abc' }]) {
      const res = await s.api('/files', { headers });
      assert.equal(res.status, 401);
      const body = res.json();
      assert.equal(body.statusCode, 401);
      assert.equal(typeof body.message, 'string');
      assert.match(body.code, /^[A-Z_]+$/);
    }
    const unknown = await s.api('/nothing-here');
    assert.equal(unknown.status, 404);
    assert.equal(unknown.json().code, 'NOT_FOUND');
  });
});

describe('hooks and cross-origin access', () => {
  test('hooks need the run key and answer no page origin', async () => {
    const url = `${s.addresses.hooksBase}/state`;
    assert.equal((await s.request(url)).status, 403);
    assert.equal((await s.request(url, { headers: { 'x-standin-key': 'guess' } })).status, 403);
    const preflight = await s.request(url, { method: 'OPTIONS', headers: { origin: 'tessaro://localhost', 'access-control-request-method': 'GET' } });
    assert.equal(preflight.headers['access-control-allow-origin'], undefined);
    assert.equal((await s.hooks('/state')).status, 200);
  });

  test('the API admits the app origin and loopback pages, not other sites', async () => {
    const preflight = (origin) => s.api('/files', {
      method: 'OPTIONS',
      headers: { origin, 'access-control-request-method': 'GET', 'access-control-request-headers': 'authorization' },
    });
    for (const origin of ['tessaro://localhost', 'http://localhost:5173', 'http://127.0.0.1:4173']) {
      const res = await preflight(origin);
      assert.equal(res.status, 204, origin);
      assert.equal(res.headers['access-control-allow-origin'], origin);
      assert.match(res.headers['access-control-allow-headers'], /Authorization/);
    }
    const foreign = await preflight('https://example.com');
    assert.equal(foreign.status, 403);
    assert.equal(foreign.headers['access-control-allow-origin'], undefined);
  });
});
