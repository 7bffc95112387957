// Share links: create, list with status counts, live shares of nodes, access code read-back, revoke.
import { badRequest } from '../http/errors.js';
import { SHARE_STATUSES } from '../store/shares.js';

export function shareRoutes(router, standin, requireUser) {
  const { shares } = standin;

  router.post('/shares', requireUser, (req, res) => {
    const share = shares.create(req.user, req.body ?? {});
    standin.changed(req.user.id, 'shares', { nodeIds: [share.nodeId] });
    res.status(201).json(shares.serialize(share));
  });

  router.get('/shares', requireUser, (req, res) => {
    const status = req.query.status;
    if (status !== undefined && !SHARE_STATUSES.includes(status)) {
      throw badRequest('VALIDATION_FAILED', [`status must be one of ${SHARE_STATUSES.join(', ')}`]);
    }
    const skip = wholeNumber(req.query.skip, 'skip', 0, Number.MAX_SAFE_INTEGER, 0);
    const take = wholeNumber(req.query.take, 'take', 1, 200, 50);
    const all = shares.ofUser(req.user);
    const counts = Object.fromEntries([['ALL', all.length], ...SHARE_STATUSES.map((s) => [s, 0])]);
    const withStatus = all.map((s) => ({ share: s, status: shares.status(s) }));
    for (const { status: s } of withStatus) counts[s] += 1;
    const chosen = status ? withStatus.filter((x) => x.status === status) : withStatus;
    res.json({
      items: chosen.slice(skip, skip + take).map((x) => shares.serialize(x.share)),
      total: chosen.length,
      counts,
    });
  });

  // The current (newest live) share of each given node.
  router.post('/shares/current', requireUser, (req, res) => {
    const ids = req.body?.nodeIds;
    if (!Array.isArray(ids) || ids.length > 1000 || !ids.every((id) => typeof id === 'string')) {
      throw badRequest('VALIDATION_FAILED', ['nodeIds must be a list of at most 1000 ids']);
    }
    const wanted = new Set(ids);
    const seen = new Set();
    const items = [];
    for (const s of shares.ofUser(req.user)) {
      if (!wanted.has(s.nodeId) || seen.has(s.nodeId) || !shares.isLive(s)) continue;
      seen.add(s.nodeId);
      items.push(shares.serialize(s));
    }
    res.json({ items });
  });

  router.get('/shares/node/:id/active', requireUser, (req, res) => {
    const node = standin.drive.live(req.user, req.params.id);
    res.json({ items: shares.ofUser(req.user).filter((s) => s.nodeId === node.id && shares.isLive(s)).map((s) => shares.serialize(s)) });
  });

  router.get('/shares/:id/copy', requireUser, (req, res) => {
    const share = shares.owned(req.user, req.params.id);
    res.json({ password: shares.password(share) });
  });

  router.delete('/shares/:id', requireUser, (req, res) => {
    const share = shares.owned(req.user, req.params.id);
    shares.revoke(share);
    standin.changed(req.user.id, 'shares', { nodeIds: [share.nodeId] });
    res.status(204).end();
  });
}

function wholeNumber(value, name, min, max, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'string' || !/^\d+$/.test(value) || Number(value) < min || Number(value) > max) {
    throw badRequest('VALIDATION_FAILED', [`${name} must be a whole number from ${min} to ${max}`]);
  }
  return Number(value);
}
