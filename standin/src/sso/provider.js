// The identity provider: an OpenID Connect provider (the certified library) mounted
// at /api/sso with the origin as its issuer, one public desktop client, PKCE S256,
// loopback redirects on any port, and sign-in/consent interactions that are
// either answered automatically (tests) or shown as pages (a person).
import crypto from 'node:crypto';
import express from 'express';
import * as jose from 'jose';
import Provider from 'oidc-provider';
import { ServiceError } from '../http/errors.js';
import { sha256Hex } from '../util.js';
import { memoryAdapterFactory } from './adapter.js';
import { DESKTOP_CLIENT_ID, SSO_MOUNT } from './constants.js';
import { consentPage, errorPage, loginPage, messagePage } from './pages.js';

const SCOPES = ['openid', 'profile', 'email'];

export async function createIdentityProvider(standin, issuer) {
  const { privateKey } = await jose.generateKeyPair('RS256', { extractable: true });
  const signingJwk = { ...(await jose.exportJWK(privateKey)), kid: `standin-${Date.now().toString(36)}`, alg: 'RS256', use: 'sig' };
  const { d, p, q, dp, dq, qi, ...publicJwk } = signingJwk;
  const publicKeys = jose.createLocalJWKSet({ keys: [publicJwk] });

  const provider = new Provider(issuer, {
    adapter: memoryAdapterFactory(),
    clients: [{
      client_id: DESKTOP_CLIENT_ID,
      client_name: 'Tessaro 桌面端',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/cb'],
      grant_types: ['authorization_code'],
      response_types: ['code'],
      id_token_signed_response_alg: 'RS256',
    }],
    jwks: { keys: [signingJwk] },
    cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
    scopes: SCOPES,
    claims: {
      openid: ['sub'],
      profile: ['name', 'nickname', 'preferred_username'],
      email: ['email', 'email_verified'],
    },
    pkce: { required: () => true },
    clientBasedCORS: () => false,
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      rpInitiatedLogout: {
        enabled: true,
        logoutSource: async (ctx, form) => { ctx.body = messagePage('退出登录 · Sign out', `<p>确定退出 Quillmere 登录吗？ Sign out of Quillmere?</p>${form}<button type="submit" form="op.logoutForm" name="logout" value="yes">退出 · Sign out</button>`); },
        postLogoutSuccessSource: async (ctx) => { ctx.body = messagePage('已退出 · Signed out', '<p>你已退出 Quillmere。 You are signed out.</p>'); },
      },
    },
    findAccount: async (_ctx, sub) => {
      const user = standin.users.get(sub);
      if (!user || user.disabled) return undefined;
      return {
        accountId: user.id,
        claims: async () => ({
          sub: user.id,
          name: user.nickname,
          nickname: user.nickname,
          preferred_username: user.username,
          email: user.email,
          email_verified: true,
        }),
      };
    },
    interactions: { url: async (_ctx, interaction) => `${SSO_MOUNT}/interaction/${interaction.uid}` },
    renderError: async (ctx, out) => {
      ctx.type = 'html';
      ctx.body = errorPage(out);
    },
    ttl: {
      AccessToken: 3600,
      AuthorizationCode: 120,
      IdToken: 3600,
      Interaction: 1800,
      Session: 24 * 3600,
      Grant: 24 * 3600,
    },
  });
  provider.on('server_error', (_ctx, err) => standin.log(`identity provider error: ${err?.stack ?? err}`));

  const usedIdTokens = new Map(); // sha256 -> expiry ms

  return {
    provider,
    publicJwk,
    router: interactionRouter(standin, provider),
    callback: provider.callback(),

    // The service's check of the desktop sign-in hand-off: the ID token must be
    // signed by this provider's key for the desktop client and unexpired, used
    // once, and the access token must be a live token of the same user and client.
    async verifyHandoff(accessToken, idToken) {
      if (typeof accessToken !== 'string' || typeof idToken !== 'string' || !accessToken || !idToken) {
        throw new ServiceError(400, 'SSO_IDENTITY_INVALID', 'accessToken 与 idToken 均为必填');
      }
      let claims;
      try {
        ({ payload: claims } = await jose.jwtVerify(idToken, publicKeys, {
          issuer, audience: DESKTOP_CLIENT_ID, algorithms: ['RS256'],
        }));
      } catch {
        throw new ServiceError(401, 'SSO_IDENTITY_INVALID', 'ID 令牌无效');
      }
      if (claims.at_hash !== undefined && claims.at_hash !== atHash(accessToken)) {
        throw new ServiceError(401, 'SSO_IDENTITY_MISMATCH', '访问令牌与 ID 令牌不匹配');
      }
      const token = await provider.AccessToken.find(accessToken);
      if (!token || token.isExpired) throw new ServiceError(401, 'SSO_TICKET_INVALID', '访问令牌已过期或无效');
      if (token.accountId !== claims.sub || token.clientId !== DESKTOP_CLIENT_ID) {
        throw new ServiceError(401, 'SSO_IDENTITY_MISMATCH', '访问令牌与 ID 令牌不属于同一身份');
      }
      const now = Date.now();
      for (const [k, exp] of usedIdTokens) if (exp <= now) usedIdTokens.delete(k);
      const digest = sha256Hex(idToken);
      if (usedIdTokens.has(digest)) throw new ServiceError(401, 'SSO_TICKET_INVALID', '登录凭证已使用');
      usedIdTokens.set(digest, claims.exp * 1000);
      const user = standin.users.get(claims.sub);
      if (!user) throw new ServiceError(401, 'SSO_IDENTITY_INVALID', '账号不存在');
      if (user.disabled) throw new ServiceError(403, 'ACCOUNT_DISABLED', '账号已被禁用，请联系管理员。');
      return user;
    },
  };
}

// OpenID Connect `at_hash` for RS256: left half of SHA-256, base64url.
function atHash(accessToken) {
  return Buffer.from(sha256Hex(accessToken), 'hex').subarray(0, 16).toString('base64url');
}

function interactionRouter(standin, provider) {
  const router = express.Router();
  const form = express.urlencoded({ extended: false, limit: '16kb' });
  const noStore = (_req, res, next) => {
    res.setHeader('Cache-Control', 'no-store');
    next();
  };

  router.get('/interaction/:uid', noStore, async (req, res, next) => {
    try {
      const details = await provider.interactionDetails(req, res);
      if (standin.settings.signIn === 'auto') {
        await finishAutomatically(standin, provider, req, res, details);
        return;
      }
      const client = await provider.Client.find(details.params.client_id);
      if (details.prompt.name === 'login') {
        res.type('html').send(loginPage({ uid: details.uid, clientName: client?.clientName }));
        return;
      }
      const user = standin.users.get(details.session?.accountId);
      res.type('html').send(consentPage({
        uid: details.uid,
        clientName: client?.clientName,
        scopes: String(details.params.scope ?? '').split(' ').filter(Boolean),
        user,
      }));
    } catch (e) {
      next(e);
    }
  });

  router.post('/interaction/:uid/login', noStore, form, async (req, res, next) => {
    try {
      const details = await provider.interactionDetails(req, res);
      const user = standin.users.verifyPassword(String(req.body?.username ?? ''), String(req.body?.password ?? ''));
      if (!user || user.disabled) {
        const client = await provider.Client.find(details.params.client_id);
        res.status(401).type('html').send(loginPage({
          uid: details.uid, clientName: client?.clientName, username: req.body?.username, failed: true,
        }));
        return;
      }
      await provider.interactionFinished(req, res, { login: { accountId: user.id } }, { mergeWithLastSubmission: false });
    } catch (e) {
      next(e);
    }
  });

  router.post('/interaction/:uid/confirm', noStore, form, async (req, res, next) => {
    try {
      const details = await provider.interactionDetails(req, res);
      if (details.prompt.name !== 'consent') throw new Error('no consent is pending');
      await provider.interactionFinished(req, res, { consent: { grantId: await grantFor(provider, details) } }, { mergeWithLastSubmission: true });
    } catch (e) {
      next(e);
    }
  });

  // "Use another account" on the consent page: sign in again within the same request.
  router.post('/interaction/:uid/switch', noStore, form, async (req, res, next) => {
    try {
      const details = await provider.interactionDetails(req, res);
      const client = await provider.Client.find(details.params.client_id);
      res.type('html').send(loginPage({ uid: details.uid, clientName: client?.clientName }));
    } catch (e) {
      next(e);
    }
  });

  router.post('/interaction/:uid/abort', noStore, form, async (req, res, next) => {
    try {
      await provider.interactionFinished(req, res, {
        error: 'access_denied', error_description: 'End-User aborted interaction',
      }, { mergeWithLastSubmission: false });
    } catch (e) {
      next(e);
    }
  });

  router.use('/interaction', (err, _req, res, _next) => {
    res.status(400).type('html').send(errorPage({
      error: err?.name === 'SessionNotFound' ? 'interaction_expired' : 'invalid_request',
      error_description: err?.name === 'SessionNotFound'
        ? '登录请求已过期，请回到应用重新发起。 The sign-in request expired; start again from the app.'
        : String(err?.message ?? err),
    }));
  });
  return router;
}

async function finishAutomatically(standin, provider, req, res, details) {
  const { settings, users } = standin;
  if (settings.autoDecision === 'deny') {
    await provider.interactionFinished(req, res, {
      error: 'access_denied', error_description: 'End-User denied the request',
    }, { mergeWithLastSubmission: false });
    return;
  }
  const user = users.resolve(settings.autoUser);
  if (!user) throw new Error(`automatic sign-in user ${settings.autoUser} does not exist`);
  if (details.prompt.name === 'login' || details.session?.accountId !== user.id) {
    await provider.interactionFinished(req, res, { login: { accountId: user.id } }, { mergeWithLastSubmission: false });
    return;
  }
  await provider.interactionFinished(req, res, { consent: { grantId: await grantFor(provider, details) } }, { mergeWithLastSubmission: true });
}

async function grantFor(provider, details) {
  const { prompt: { details: missing }, params, session } = details;
  const grant = details.grantId
    ? await provider.Grant.find(details.grantId)
    : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
  if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
  if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
  if (missing.missingResourceScopes) {
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes)) grant.addResourceScope(indicator, scopes.join(' '));
  }
  return grant.save();
}
