// The identity provider driven by a scripted client the way the desktop sign-in
// drives it (discovery, authorization code + PKCE through a cookie-keeping
// "browser", token exchange, ID-token check), then the hand-off to the service.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import * as jose from 'jose';
import { b64url, browse, CookieJar, startTestStandin } from './helpers.js';

let s;
let discovery;
before(async () => {
  s = await startTestStandin();
  const res = await s.request(s.addresses.discoveryUrl);
  assert.equal(res.status, 200);
  discovery = res.json();
});
after(() => s.close());

function authorizationRequest({ prompt, challenge, port = 53817 } = {}) {
  const verifier = b64url(crypto.randomBytes(32));
  const state = b64url(crypto.randomBytes(16));
  const nonce = b64url(crypto.randomBytes(16));
  const redirectUri = `http://127.0.0.1:${port}/cb`;
  const url = new URL(discovery.authorization_endpoint);
  const params = {
    response_type: 'code',
    client_id: s.addresses.clientId,
    state,
    code_challenge: challenge ?? b64url(crypto.createHash('sha256').update(verifier).digest()),
    code_challenge_method: 'S256',
    redirect_uri: redirectUri,
    scope: 'openid profile email',
  };
  if (challenge === null) {
    delete params.code_challenge;
    delete params.code_challenge_method;
  }
  if (prompt) params.prompt = prompt;
  params.nonce = nonce;
  for (const [k, v] of Object.entries(params)) url.searchParams.append(k, v);
  return { url: url.href, verifier, state, nonce, redirectUri };
}

async function exchange(code, verifier, redirectUri) {
  const res = await s.request(discovery.token_endpoint, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'authorization_code', code, code_verifier: verifier, client_id: s.addresses.clientId, redirect_uri: redirectUri,
    }).toString(),
  });
  return res;
}

// The whole browser sign-in; answers the provider's tokens and the checked ID-token claims.
async function signIn(jar = new CookieJar(), opts = {}) {
  const req = authorizationRequest(opts);
  const { callback } = await browse(s, req.url, jar);
  assert.ok(callback, 'the browser ends at the loopback callback');
  assert.equal(callback.pathname, '/cb');
  assert.equal(callback.searchParams.get('state'), req.state);
  const res = await exchange(callback.searchParams.get('code'), req.verifier, req.redirectUri);
  assert.equal(res.status, 200, res.text());
  const tokens = res.json();
  const keys = (await s.request(discovery.jwks_uri)).json();
  const { payload } = await jose.jwtVerify(tokens.id_token, jose.createLocalJWKSet(keys), {
    issuer: s.addresses.issuer, audience: s.addresses.clientId,
  });
  assert.equal(payload.nonce, req.nonce);
  return { tokens, claims: payload, jar };
}

const handoff = (accessToken, idToken) => s.api('/auth/oidc/desktop', { method: 'POST', json: { accessToken, idToken } });

describe('identity provider', () => {
  test('discovery names the issuer the sign-in checks byte for byte, and endpoints under /api/sso', () => {
    assert.equal(discovery.issuer, s.addresses.issuer);
    assert.equal(s.addresses.issuer, s.addresses.origin);
    for (const k of ['authorization_endpoint', 'token_endpoint', 'jwks_uri']) {
      assert.ok(discovery[k].startsWith(`${s.addresses.origin}/api/sso/`), k);
    }
    assert.deepEqual(discovery.code_challenge_methods_supported, ['S256']);
  });

  test('authorization code + PKCE completed by a scripted browser, exchanged at the hand-off for a token set', async () => {
    const { tokens, claims } = await signIn();
    const test = s.addresses.users.find((u) => u.username === 'test');
    assert.equal(claims.sub, test.id);

    const res = await handoff(tokens.access_token, tokens.id_token);
    assert.equal(res.status, 200, res.text());
    const set = res.json();
    assert.deepEqual(Object.keys(set), ['accessToken', 'refreshToken', 'user']);
    assert.equal(set.user.id, test.id);
    assert.equal(set.user.nickname, '测试用户');
    // The service's access token is a JWT whose subject is the user id.
    assert.equal(jose.decodeJwt(set.accessToken).sub, test.id);

    const me = await s.api('/auth/me', { headers: { authorization: `Bearer ${set.accessToken}` } });
    assert.equal(me.status, 200);
    assert.equal(me.json().username, 'test');

    const replay = await handoff(tokens.access_token, tokens.id_token);
    assert.equal(replay.status, 401);
    assert.equal(replay.json().code, 'SSO_TICKET_INVALID');
  });

  test('the hand-off refuses forged, mismatched and incomplete tokens with coded errors', async () => {
    const a = await signIn();
    await s.hooks('/settings', { method: 'PATCH', json: { autoUser: 'test2' } });
    const b = await signIn();
    await s.hooks('/settings', { method: 'PATCH', json: { autoUser: 'test' } });
    const [h, p] = a.tokens.id_token.split('.');
    const forgedClaims = b64url(JSON.stringify({ ...a.claims, sub: b.claims.sub }));
    const cases = [
      ['signature of another payload', a.tokens.access_token, `${h}.${forgedClaims}.${a.tokens.id_token.split('.')[2]}`, 401, 'SSO_IDENTITY_INVALID'],
      ['unsigned', a.tokens.access_token, `${b64url('{"alg":"none"}')}.${p}.`, 401, 'SSO_IDENTITY_INVALID'],
      ['access token of another user', b.tokens.access_token, a.tokens.id_token, 401, 'SSO_IDENTITY_MISMATCH'],
      ['unknown access token', 'not-a-token', a.tokens.id_token, 401, 'SSO_TICKET_INVALID'],
      ['missing ID token', a.tokens.access_token, undefined, 400, 'SSO_IDENTITY_INVALID'],
    ];
    for (const [name, at, idt, status, code] of cases) {
      const res = await handoff(at, idt);
      assert.equal(res.status, status, name);
      assert.equal(res.json().code, code, name);
    }
    // The genuine pair still works after the failed attempts.
    assert.equal((await handoff(a.tokens.access_token, a.tokens.id_token)).status, 200);
  });

  test('a disabled account is refused at the hand-off', async () => {
    const { tokens } = await signIn();
    await s.hooks('/users/test', { method: 'PATCH', json: { disabled: true } });
    try {
      const res = await handoff(tokens.access_token, tokens.id_token);
      assert.equal(res.status, 403);
      assert.equal(res.json().code, 'ACCOUNT_DISABLED');
    } finally {
      await s.hooks('/users/test', { method: 'PATCH', json: { disabled: false } });
    }
  });

  test('PKCE is required and the verifier must match', async () => {
    const without = authorizationRequest({ challenge: null });
    const { callback } = await browse(s, without.url, new CookieJar());
    assert.equal(callback.searchParams.get('error'), 'invalid_request');

    const req = authorizationRequest();
    const { callback: cb } = await browse(s, req.url, new CookieJar());
    const res = await exchange(cb.searchParams.get('code'), b64url(crypto.randomBytes(32)), req.redirectUri);
    assert.equal(res.status, 400);
    assert.equal(res.json().error, 'invalid_grant');
  });

  test('any loopback port is accepted as the redirect, other hosts are not', async () => {
    for (const port of [1024, 49152, 65000]) {
      const { callback } = await browse(s, authorizationRequest({ port }).url, new CookieJar());
      assert.equal(callback.port, String(port));
      assert.ok(callback.searchParams.get('code'));
    }
    const bad = new URL(authorizationRequest().url);
    bad.searchParams.set('redirect_uri', 'http://evil.test/cb');
    const { page } = await browse(s, bad.href, new CookieJar());
    assert.equal(page.status, 400);
  });

  test('a denied consent comes back as access_denied with the state', async () => {
    await s.hooks('/settings', { method: 'PATCH', json: { autoDecision: 'deny' } });
    try {
      const req = authorizationRequest();
      const { callback } = await browse(s, req.url, new CookieJar());
      assert.equal(callback.searchParams.get('error'), 'access_denied');
      assert.equal(callback.searchParams.get('state'), req.state);
      assert.equal(callback.searchParams.get('code'), null);
    } finally {
      await s.hooks('/settings', { method: 'PATCH', json: { autoDecision: 'approve' } });
    }
  });

  test('prompt=consent in the same browser re-consents; switching the automatic user signs in the other account', async () => {
    const jar = new CookieJar();
    const first = await signIn(jar);
    const again = await signIn(jar, { prompt: 'consent' });
    assert.equal(again.claims.sub, first.claims.sub);
    await s.hooks('/settings', { method: 'PATCH', json: { autoUser: 'test2' } });
    try {
      const other = await signIn(jar, { prompt: 'consent' });
      assert.equal(other.claims.sub, s.addresses.users.find((u) => u.username === 'test2').id);
    } finally {
      await s.hooks('/settings', { method: 'PATCH', json: { autoUser: 'test' } });
    }
  });

  test('interactive mode shows sign-in and consent pages a person can complete', async () => {
    await s.hooks('/settings', { method: 'PATCH', json: { signIn: 'interactive' } });
    try {
      const demo = s.addresses.users.find((u) => u.username === 'demo');
      const jar = new CookieJar();
      const req = authorizationRequest();
      const { page: login } = await browse(s, req.url, jar);
      assert.equal(login.status, 200);
      const action = /action="([^"]+\/login)"/.exec(login.text())[1];
      const loginUrl = new URL(action, s.addresses.origin).href;

      const wrong = await browse(s, loginUrl, jar, { method: 'POST', form: { username: 'demo', password: 'wrong' } });
      assert.equal(wrong.page.status, 401);
      assert.match(wrong.page.text(), /用户名或密码不正确/);

      const consent = await browse(s, loginUrl, jar, { method: 'POST', form: { username: 'demo', password: demo.password } });
      assert.equal(consent.page.status, 200);
      assert.match(consent.page.text(), /演示用户/);
      const confirm = /action="([^"]+\/confirm)"/.exec(consent.page.text())[1];
      const { callback } = await browse(s, new URL(confirm, s.addresses.origin).href, jar, { method: 'POST', form: {} });
      assert.equal(callback.searchParams.get('state'), req.state);
      const res = await exchange(callback.searchParams.get('code'), req.verifier, req.redirectUri);
      assert.equal(res.status, 200);
      assert.equal(jose.decodeJwt(res.json().id_token).sub, demo.id);
    } finally {
      await s.hooks('/settings', { method: 'PATCH', json: { signIn: 'auto' } });
    }
  });
});
