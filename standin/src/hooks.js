// Test hooks under /__standin__/. Every request must carry the run's hooks key
// in "x-standin-key" (written only to the addresses file); there is no CORS, so
// no page can reach them.
import express from 'express';
import { apiErrorHandler, badRequest, forbidden, notFound } from './http/errors.js';
import { publicUser } from './store/users.js';
import { parseByteCount, timingSafeEqualText } from './util.js';

const SETTINGS_RULES = {
  edition: (v) => typeof v === 'string' && v.length > 0,
  accessTokenTtlSec: (v) => Number.isInteger(v) && v >= 1,
  refreshTokenTtlSec: (v) => Number.isInteger(v) && v >= 1,
  presignExpiresSec: (v) => Number.isInteger(v) && v >= 1,
  partSizeBytes: (v) => Number.isInteger(v) && v >= 1,
  maxParts: (v) => Number.isInteger(v) && v >= 1,
  uploadSessionTtlSec: (v) => Number.isInteger(v) && v >= 1,
  previewLeaseTtlSec: (v) => Number.isInteger(v) && v >= 1,
  signIn: (v) => v === 'auto' || v === 'interactive',
  autoUser: (v) => typeof v === 'string',
  autoDecision: (v) => v === 'approve' || v === 'deny',
  realtimeRefuse: (v) => v === null || (typeof v === 'string' && v.length > 0),
};

export function hooksRouter(standin) {
  const router = express.Router();
  router.use((req, res, next) => {
    if (!timingSafeEqualText(req.headers['x-standin-key'] ?? '', standin.hooksKey)) {
      res.status(403).json({ statusCode: 403, message: 'hooks key required', code: 'HOOKS_FORBIDDEN' });
      return;
    }
    res.setHeader('Cache-Control', 'no-store');
    next();
  });
  // Raw uploads first: these routes take the body as bytes.
  router.put('/downloads/:name', async (req, res) => {
    const name = req.params.name;
    if (!/^[A-Za-z0-9._-]{1,128}$/.test(name) || name.startsWith('.')) throw badRequest('VALIDATION_FAILED', ['name must be a plain file name']);
    const length = contentLength(req);
    await standin.objects.putObject(`downloads/${name}`, req, { contentLength: length, contentType: req.headers['content-type'] });
    res.json({ url: `${standin.origin}/downloads/${encodeURIComponent(name)}`, size: length });
  });
  router.post('/users/:ref/files', async (req, res) => {
    const user = userRef(standin, req.params.ref);
    const name = String(req.query.name ?? '');
    const bytes = await readAll(req, contentLength(req));
    const node = await standin.storeFile(user, req.query.parentId || null, name, bytes, req.query.mimeType || req.headers['content-type']);
    res.status(201).json(standin.drive.serialize(node));
  });

  router.use(express.json({ limit: '1mb', strict: false }));

  router.get('/state', (_req, res) => {
    res.json({
      origin: standin.origin,
      settings: standin.settings,
      users: standin.users.all().map((u) => ({ ...publicUser(u), quotaBytes: u.quotaBytes, disabled: u.disabled })),
      realtime: standin.realtime.connections(),
    });
  });

  router.post('/reset', async (_req, res) => {
    await standin.reset();
    res.json({ ok: true });
  });

  router.get('/settings', (_req, res) => res.json(standin.settings));
  router.patch('/settings', (req, res) => {
    const patch = req.body ?? {};
    for (const [k, v] of Object.entries(patch)) {
      if (!SETTINGS_RULES[k]) throw badRequest('VALIDATION_FAILED', [`unknown setting ${k}`]);
      if (!SETTINGS_RULES[k](v)) throw badRequest('VALIDATION_FAILED', [`invalid value for ${k}`]);
      if (k === 'autoUser' && !standin.users.resolve(v)) throw badRequest('VALIDATION_FAILED', [`no user ${v}`]);
    }
    Object.assign(standin.settings, patch);
    res.json(standin.settings);
  });

  router.post('/users', (req, res) => {
    const { user, password } = standin.users.create(req.body ?? {});
    res.status(201).json({ user: publicUser(user), password });
  });

  router.patch('/users/:ref', (req, res) => {
    const user = userRef(standin, req.params.ref);
    standin.users.update(user, req.body ?? {});
    if (user.disabled) standin.realtime.expireSessions(standin.tokens.expireAccess({ userId: user.id, endSessions: true }).map((s) => s.id));
    standin.changed(user.id, 'account', {});
    res.json({ ...publicUser(user), quotaBytes: user.quotaBytes, disabled: user.disabled });
  });

  router.post('/users/:ref/folders', (req, res) => {
    const user = userRef(standin, req.params.ref);
    const { name, parentId = null, protectedRole = null } = req.body ?? {};
    const node = standin.drive.createFolder(user, parentId, name, { protectedRole });
    standin.changed(user.id, 'files', { nodeIds: [node.id], parentId: node.parentId });
    res.status(201).json(standin.drive.serialize(node));
  });

  // A signed-in session without the browser flow, as the hand-off would answer it.
  router.post('/sessions', async (req, res) => {
    const user = userRef(standin, req.body?.user);
    const tokens = await standin.tokens.issue(user);
    res.json({ accessToken: tokens.accessToken, refreshToken: tokens.refreshToken, user: publicUser(user) });
  });

  router.post('/tokens/expire', (req, res) => {
    const body = req.body ?? {};
    const user = body.user ? userRef(standin, body.user) : null;
    const sessions = standin.tokens.expireAccess({ userId: user?.id ?? null, endSessions: body.endSessions === true });
    const notified = standin.realtime.expireSessions(sessions.map((s) => s.id));
    res.json({ expiredSessions: sessions.length, notifiedSockets: notified });
  });

  router.get('/realtime', (_req, res) => res.json({ connections: standin.realtime.connections() }));
  router.post('/realtime/emit', (req, res) => {
    const { user, event, payload } = req.body ?? {};
    if (typeof event !== 'string' || !event) throw badRequest('VALIDATION_FAILED', ['event is required']);
    const target = user ? userRef(standin, user) : null;
    res.json({ delivered: standin.realtime.emit(target?.id ?? null, event, payload) });
  });
  router.post('/realtime/disconnect', (req, res) => {
    const target = req.body?.user ? userRef(standin, req.body.user) : null;
    res.json({ disconnected: standin.realtime.disconnect(target?.id ?? null) });
  });

  router.get('/faults', (_req, res) => res.json({ faults: standin.faults.list() }));
  router.post('/faults', (req, res) => {
    const rule = standin.faults.add(req.body);
    res.status(201).json(standin.faults.list().find((r) => r.id === rule.id));
  });
  router.delete('/faults', (_req, res) => {
    standin.faults.clear();
    res.status(204).end();
  });
  router.delete('/faults/:id', (req, res) => {
    if (!standin.faults.remove(req.params.id)) throw notFound('FAULT_NOT_FOUND', 'no such fault');
    res.status(204).end();
  });

  router.get('/requests', (req, res) => {
    const since = req.query.since ? Number(req.query.since) : 0;
    const entries = standin.requestLog.query({
      since, kind: req.query.kind, method: req.query.method, pathPrefix: req.query.pathPrefix,
    });
    res.json({ entries, lastSeq: standin.requestLog.seq });
  });
  router.delete('/requests', (_req, res) => {
    standin.requestLog.clear();
    res.status(204).end();
  });

  router.get('/update', (_req, res) => {
    res.json({ release: standin.release, checks: standin.records.updateChecks, reports: standin.records.updateReports });
  });
  router.put('/update', (req, res) => {
    const { manifest, editions, platforms } = req.body ?? {};
    if (!manifest || typeof manifest !== 'object' || Array.isArray(manifest) || typeof manifest.version !== 'string') {
      throw badRequest('VALIDATION_FAILED', ['manifest must be an object with a version']);
    }
    for (const [k, v] of [['editions', editions], ['platforms', platforms]]) {
      if (v !== undefined && v !== null && !(Array.isArray(v) && v.every((x) => typeof x === 'string'))) {
        throw badRequest('VALIDATION_FAILED', [`${k} must be a list of texts`]);
      }
    }
    standin.release = { manifest, editions: editions ?? null, platforms: platforms ?? null };
    res.json(standin.release);
  });
  router.delete('/update', (_req, res) => {
    standin.release = null;
    res.status(204).end();
  });
  router.delete('/update/records', (_req, res) => {
    standin.records.updateChecks.length = 0;
    standin.records.updateReports.length = 0;
    res.status(204).end();
  });

  router.get('/telemetry', (_req, res) => res.json({ reports: standin.records.errorReports }));
  router.delete('/telemetry', (_req, res) => {
    standin.records.errorReports.length = 0;
    res.status(204).end();
  });

  router.post('/shares/:id/block', (req, res) => {
    const share = standin.shares.byId.get(req.params.id);
    if (!share) throw notFound('SHARE_NOT_FOUND', 'no such share');
    share.blockedAt = new Date().toISOString();
    share.blockedReason = String(req.body?.reason ?? '违反使用规范');
    standin.changed(share.ownerId, 'shares', { nodeIds: [share.nodeId] });
    res.json(standin.shares.serialize(share));
  });
  router.post('/shares/:id/forget-code', (req, res) => {
    const share = standin.shares.byId.get(req.params.id);
    if (!share) throw notFound('SHARE_NOT_FOUND', 'no such share');
    standin.shares.forgetPassword(share);
    res.json(standin.shares.serialize(share));
  });

  router.post('/uploads/expire', async (req, res) => {
    const id = req.body?.sessionId;
    if (id !== undefined) {
      const s = standin.uploads.sessions.get(id);
      if (!s) throw notFound('UPLOAD_NOT_FOUND', 'no such upload session');
      s.expiresAt = 0;
    } else {
      for (const s of standin.uploads.sessions.values()) s.expiresAt = 0;
    }
    await standin.uploads.expireStale();
    res.status(204).end();
  });

  router.use(apiErrorHandler);
  return router;
}

function userRef(standin, ref) {
  const user = typeof ref === 'string' ? standin.users.resolve(ref) : null;
  if (!user) throw notFound('USER_NOT_FOUND', `no user ${ref}`);
  return user;
}

function contentLength(req) {
  const n = parseByteCount(req.headers['content-length']);
  if (n === null) throw badRequest('VALIDATION_FAILED', ['Content-Length is required']);
  return n;
}

async function readAll(req, length) {
  if (length > 256 * 1024 * 1024) throw forbidden('TOO_LARGE', 'use the upload protocol for files above 256 MiB');
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const buf = Buffer.concat(chunks);
  if (buf.length !== length) throw badRequest('VALIDATION_FAILED', ['body shorter than Content-Length']);
  return buf;
}
