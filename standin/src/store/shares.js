// Public share links. The access code can be read back by its owner (copy
// credentials), so it is kept encrypted with a per-process key, never in the clear.
import crypto from 'node:crypto';
import { badRequest, notFound } from '../http/errors.js';
import { newId, nowIso, randomToken, timingSafeEqualText } from '../util.js';

export const SHARE_STATUSES = ['PENDING', 'ACTIVE', 'EXPIRED', 'REVOKED', 'BLOCKED', 'SOURCE_MISSING'];
const LIVE = new Set(['PENDING', 'ACTIVE']);

export class Shares {
  constructor(standin) {
    this.standin = standin;
    this.byId = new Map();
    this.key = crypto.randomBytes(32);
  }

  #seal(text) {
    const iv = crypto.randomBytes(12);
    const cipher = crypto.createCipheriv('aes-256-gcm', this.key, iv);
    const data = Buffer.concat([cipher.update(text, 'utf8'), cipher.final()]);
    return Buffer.concat([iv, cipher.getAuthTag(), data]).toString('base64');
  }

  #mac(text) {
    return crypto.createHmac('sha256', this.key).update(`share-code:${text}`).digest('hex');
  }

  #open(sealed) {
    const raw = Buffer.from(sealed, 'base64');
    const decipher = crypto.createDecipheriv('aes-256-gcm', this.key, raw.subarray(0, 12));
    decipher.setAuthTag(raw.subarray(12, 28));
    return Buffer.concat([decipher.update(raw.subarray(28)), decipher.final()]).toString('utf8');
  }

  create(user, body) {
    const drive = this.standin.drive;
    const node = drive.live(user, body?.nodeId);
    const password = body.password ?? null;
    if (password !== null && (typeof password !== 'string' || !/^[0-9]{6}$/.test(password))) {
      throw badRequest('SHARE_PASSWORD_INVALID', '访问密码必须为 6 位纯数字。');
    }
    const startsAt = parseTime(body.startsAt, 'startsAt');
    const expiresAt = parseTime(body.expiresAt, 'expiresAt');
    if (expiresAt && expiresAt <= Date.now()) throw badRequest('SHARE_TIME_INVALID', '到期时间必须晚于当前时间。');
    if (startsAt && expiresAt && expiresAt <= startsAt) throw badRequest('SHARE_TIME_ORDER', '到期时间必须晚于生效时间。');
    if (body.allowDownload !== undefined && typeof body.allowDownload !== 'boolean') {
      throw badRequest('SHARE_INVALID', 'allowDownload must be a boolean');
    }
    const share = {
      id: newId(),
      token: randomToken(16),
      ownerId: user.id,
      nodeId: node.id,
      rootType: node.type,
      rootName: node.name,
      sealedPassword: password === null ? null : this.#seal(password),
      passwordMac: password === null ? null : this.#mac(password),
      hasPassword: password !== null,
      startsAt: startsAt ? new Date(startsAt).toISOString() : null,
      expiresAt: expiresAt ? new Date(expiresAt).toISOString() : null,
      revokedAt: null,
      blockedAt: null,
      blockedReason: null,
      allowDownload: body.allowDownload ?? true,
      viewCount: 0,
      downloadCount: 0,
      createdAt: nowIso(),
    };
    this.byId.set(share.id, share);
    return share;
  }

  status(share) {
    if (share.revokedAt) return 'REVOKED';
    if (share.blockedAt) return 'BLOCKED';
    const node = this.standin.drive.nodes.get(share.nodeId);
    if (!node || !this.standin.drive.isLive(node)) return 'SOURCE_MISSING';
    const now = Date.now();
    if (share.expiresAt && Date.parse(share.expiresAt) <= now) return 'EXPIRED';
    if (share.startsAt && Date.parse(share.startsAt) > now) return 'PENDING';
    return 'ACTIVE';
  }

  isLive(share) {
    return LIVE.has(this.status(share));
  }

  owned(user, id) {
    const share = this.byId.get(id);
    if (!share || share.ownerId !== user.id) throw notFound('SHARE_NOT_FOUND', '分享不存在');
    return share;
  }

  byToken(token) {
    for (const s of this.byId.values()) if (timingSafeEqualText(s.token, token)) return s;
    return null;
  }

  // Newest first.
  ofUser(user) {
    return [...this.byId.values()]
      .filter((s) => s.ownerId === user.id)
      .sort((a, b) => (a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : a.id < b.id ? 1 : -1));
  }

  password(share) {
    return share.sealedPassword ? this.#open(share.sealedPassword) : null;
  }

  checkPassword(share, given) {
    if (!share.hasPassword) return true;
    return timingSafeEqualText(share.passwordMac, this.#mac(String(given ?? '')));
  }

  // Test hook: the code still protects the share but can no longer be read back
  // (a share made before codes were kept recoverable).
  forgetPassword(share) {
    share.sealedPassword = null;
  }

  revoke(share) {
    if (!share.revokedAt) share.revokedAt = nowIso();
  }

  serialize(share) {
    const drive = this.standin.drive;
    const node = drive.nodes.get(share.nodeId);
    const exists = node && drive.isLive(node);
    return {
      id: share.id,
      token: share.token,
      nodeId: share.nodeId,
      rootType: share.rootType,
      rootName: exists ? node.name : share.rootName,
      path: exists ? drive.path(node) : null,
      file: exists && node.type === 'FILE' ? drive.serialize(node) : null,
      status: this.status(share),
      startsAt: share.startsAt,
      expiresAt: share.expiresAt,
      revokedAt: share.revokedAt,
      blockedAt: share.blockedAt,
      blockedReason: share.blockedReason,
      allowDownload: share.allowDownload,
      hasPassword: share.hasPassword,
      password: share.hasPassword ? this.password(share) : null,
      viewCount: share.viewCount,
      downloadCount: share.downloadCount,
      createdAt: share.createdAt,
    };
  }

  clear() {
    this.byId.clear();
  }
}

function parseTime(value, name) {
  if (value === undefined || value === null) return null;
  const t = typeof value === 'string' && /^\d{4}-\d{2}-\d{2}T/.test(value) ? Date.parse(value) : NaN;
  if (Number.isNaN(t)) throw badRequest('SHARE_TIME_INVALID', `${name} must be an ISO 8601 time`);
  return t;
}
