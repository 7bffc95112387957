// The service's own sessions: a signed JWT access token (its `sub` is the user id)
// and an opaque, rotating refresh token kept only as a hash.
import crypto from 'node:crypto';
import * as jose from 'jose';
import { unauthorized } from '../http/errors.js';
import { newId, randomToken, sha256Hex } from '../util.js';

// The refresh token retired by the last renewal may be presented again within
// this window (the renewal's answer can be lost on the way); any other
// superseded token is a replay and ends the session.
const REFRESH_REUSE_GRACE_MS = 60_000;

export class Tokens {
  constructor(settings) {
    this.settings = settings;
    this.key = crypto.randomBytes(32);
    this.sessions = new Map(); // session id -> session
    this.byRefreshHash = new Map(); // hash -> { sessionId, current }
    this.issuer = 'tessaro-standin';
  }

  async issue(user) {
    const session = {
      id: newId(),
      userId: user.id,
      generation: 0, // access tokens of an older generation are expired
      revoked: false,
      previousHash: null, // the refresh token retired by the last renewal
      previousRetiredAt: 0,
      createdAt: Date.now(),
      refreshExpiresAt: Date.now() + this.settings.refreshTokenTtlSec * 1000,
    };
    this.sessions.set(session.id, session);
    return this.#pair(session);
  }

  async #pair(session) {
    const nowSec = Math.floor(Date.now() / 1000);
    const accessToken = await new jose.SignJWT({ sid: session.id, gen: session.generation })
      .setProtectedHeader({ alg: 'HS256', typ: 'JWT' })
      .setIssuer(this.issuer)
      .setSubject(session.userId)
      .setIssuedAt(nowSec)
      .setExpirationTime(nowSec + this.settings.accessTokenTtlSec)
      .setJti(newId())
      .sign(this.key);
    const refreshToken = `rt_${randomToken(32)}`;
    this.byRefreshHash.set(sha256Hex(refreshToken), { sessionId: session.id, current: true });
    return { accessToken, refreshToken, expiresIn: this.settings.accessTokenTtlSec };
  }

  // Answers {userId, sessionId, expiresAt} or throws a 401 ServiceError.
  async verifyAccess(token) {
    if (typeof token !== 'string' || token === '') throw unauthorized();
    let payload;
    try {
      ({ payload } = await jose.jwtVerify(token, this.key, { issuer: this.issuer, algorithms: ['HS256'] }));
    } catch (e) {
      if (e?.code === 'ERR_JWT_EXPIRED') throw unauthorized('TOKEN_EXPIRED', '登录已过期');
      throw unauthorized('TOKEN_INVALID', '登录凭证无效');
    }
    const session = this.sessions.get(payload.sid);
    if (!session || session.revoked) throw unauthorized('SESSION_ENDED', '登录会话已结束');
    if (payload.gen !== session.generation) throw unauthorized('TOKEN_EXPIRED', '登录已过期');
    return { userId: payload.sub, sessionId: session.id, expiresAt: payload.exp * 1000 };
  }

  async refresh(refreshToken) {
    if (typeof refreshToken !== 'string' || refreshToken === '') throw unauthorized('REFRESH_INVALID', '刷新凭证无效');
    const hash = sha256Hex(refreshToken);
    const record = this.byRefreshHash.get(hash);
    const session = record && this.sessions.get(record.sessionId);
    if (!record || !session || session.revoked) throw unauthorized('REFRESH_INVALID', '刷新凭证无效');
    if (Date.now() >= session.refreshExpiresAt) {
      this.#end(session);
      throw unauthorized('REFRESH_EXPIRED', '登录已过期，请重新登录');
    }
    const lateRetry = !record.current && hash === session.previousHash
      && Date.now() - session.previousRetiredAt <= REFRESH_REUSE_GRACE_MS;
    if (!record.current && !lateRetry) {
      // A replayed, superseded token: end the session for everyone holding it.
      this.#end(session);
      throw unauthorized('REFRESH_REUSED', '刷新凭证已失效，请重新登录');
    }
    for (const [h, r] of this.byRefreshHash) {
      if (r.sessionId === session.id && r.current) {
        r.current = false;
        session.previousHash = h;
        session.previousRetiredAt = Date.now();
      }
    }
    return { userId: session.userId, tokens: await this.#pair(session) };
  }

  // Ends the session that the refresh token belongs to; answers its id, or null
  // for an unknown token.
  logout(refreshToken) {
    if (typeof refreshToken !== 'string') return null;
    const record = this.byRefreshHash.get(sha256Hex(refreshToken));
    const session = record && this.sessions.get(record.sessionId);
    if (!session) return null;
    this.#end(session);
    return session.id;
  }

  endSession(sessionId) {
    const session = this.sessions.get(sessionId);
    if (session) this.#end(session);
  }

  #end(session) {
    session.revoked = true;
    for (const [h, r] of this.byRefreshHash) if (r.sessionId === session.id) this.byRefreshHash.delete(h);
  }

  // Test hook: access tokens issued so far stop working (refresh still works,
  // unless `endSessions`). Answers the affected session ids.
  expireAccess({ userId = null, sessionId = null, endSessions = false } = {}) {
    const affected = [];
    for (const session of this.sessions.values()) {
      if (session.revoked) continue;
      if (userId && session.userId !== userId) continue;
      if (sessionId && session.id !== sessionId) continue;
      session.generation += 1;
      if (endSessions) this.#end(session);
      affected.push(session);
    }
    return affected;
  }

  clear() {
    this.sessions.clear();
    this.byRefreshHash.clear();
  }
}
