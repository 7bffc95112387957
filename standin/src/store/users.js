// Accounts shared by the identity provider and the service.
// Passwords are kept only as scrypt hashes; seeded accounts get random passwords.
import crypto from 'node:crypto';
import { badRequest, conflict } from '../http/errors.js';
import { newId, nowIso } from '../util.js';

const GiB = 1024 ** 3;
export const DEFAULT_QUOTA_BYTES = 100 * GiB;

export class Users {
  constructor() {
    this.byId = new Map();
    this.byUsername = new Map();
  }

  create({ username, nickname, email, password, quotaBytes = DEFAULT_QUOTA_BYTES, disabled = false }) {
    if (typeof username !== 'string' || !/^[a-z0-9][a-z0-9._-]{0,63}$/.test(username)) {
      throw badRequest('USER_INVALID', 'username must be 1-64 characters of a-z, 0-9, ".", "_" or "-"');
    }
    if (this.byUsername.has(username)) throw conflict('USER_EXISTS', `user ${username} exists`);
    if (!Number.isSafeInteger(quotaBytes) || quotaBytes < 0) throw badRequest('USER_INVALID', 'quotaBytes must be a whole number');
    const plain = password ?? generatePassword();
    const user = {
      id: newId(),
      username,
      nickname: nickname ?? username,
      email: email ?? `${username}@example.test`,
      quotaBytes,
      disabled: Boolean(disabled),
      createdAt: nowIso(),
      passwordHash: hashPassword(plain),
    };
    this.byId.set(user.id, user);
    this.byUsername.set(username, user);
    return { user, password: plain };
  }

  get(id) {
    return this.byId.get(id) ?? null;
  }

  byName(username) {
    return this.byUsername.get(username) ?? null;
  }

  // Accepts a user id or a username.
  resolve(ref) {
    return this.get(ref) ?? this.byName(ref);
  }

  all() {
    return [...this.byId.values()];
  }

  verifyPassword(username, password) {
    const user = this.byName(username);
    // Compare against a dummy hash for unknown names so timing does not reveal them.
    const ok = verifyPassword(password ?? '', user?.passwordHash ?? DUMMY_HASH);
    return ok && user ? user : null;
  }

  update(user, patch) {
    if (patch.nickname !== undefined) user.nickname = String(patch.nickname);
    if (patch.email !== undefined) user.email = String(patch.email);
    if (patch.disabled !== undefined) user.disabled = Boolean(patch.disabled);
    if (patch.quotaBytes !== undefined) {
      if (!Number.isSafeInteger(patch.quotaBytes) || patch.quotaBytes < 0) throw badRequest('USER_INVALID', 'quotaBytes must be a whole number');
      user.quotaBytes = patch.quotaBytes;
    }
    if (patch.password !== undefined) user.passwordHash = hashPassword(String(patch.password));
  }

  clear() {
    this.byId.clear();
    this.byUsername.clear();
  }
}

// The user record the service answers ("/auth/me", the token set's `user`).
export function publicUser(user) {
  return {
    id: user.id,
    username: user.username,
    nickname: user.nickname,
    email: user.email,
    avatarUrl: null,
    createdAt: user.createdAt,
  };
}

function generatePassword() {
  // 16 characters from an unambiguous alphabet (~80 bits).
  const alphabet = 'abcdefghjkmnpqrstuvwxyzACDEFGHJKLMNPQRTUVWXY346789';
  return Array.from({ length: 16 }, () => alphabet[crypto.randomInt(alphabet.length)]).join('');
}

function hashPassword(password) {
  const salt = crypto.randomBytes(16);
  const hash = crypto.scryptSync(password, salt, 32);
  return `${salt.toString('base64')}:${hash.toString('base64')}`;
}

function verifyPassword(password, stored) {
  const [salt, hash] = stored.split(':').map((p) => Buffer.from(p, 'base64'));
  const candidate = crypto.scryptSync(String(password), salt, 32);
  return crypto.timingSafeEqual(candidate, hash);
}

const DUMMY_HASH = hashPassword(crypto.randomBytes(8).toString('hex'));
