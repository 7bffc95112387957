// Files and folders, trash, usage, access and download addresses, preview leases and records.
import crypto from 'node:crypto';
import { badRequest, notFound } from '../http/errors.js';
import { CATEGORIES } from '../store/drive.js';

const SORTS = ['createdAt', 'name', 'size', 'updatedAt'];
const PREVIEW_SLOTS = ['list', 'preview', 'poster', 'sprite', 'clip'];
const PREVIEW_MAX_BYTES = 64 * 1024 * 1024;

export function fileRoutes(router, standin, requireUser) {
  const { drive } = standin;
  const changed = (req, kind, extra) => standin.changed(req.user.id, kind, extra);

  router.get('/files/usage', requireUser, (req, res) => {
    res.json(drive.usage(req.user));
  });

  router.get('/files', requireUser, (req, res) => {
    const q = listQuery(req.query);
    const page = drive.list(req.user, q);
    res.json({
      items: page.items.map((n) => drive.serialize(n)),
      total: page.total,
      nextCursor: page.nextOffset === null ? null : encodeCursor(page.nextOffset, q),
    });
  });

  router.get('/files/trash', requireUser, (req, res) => {
    const skip = intParam(req.query.skip, 'skip', 0, 0, Number.MAX_SAFE_INTEGER);
    const take = intParam(req.query.take, 'take', 100, 1, 200);
    const all = drive.listTrash(req.user);
    res.json({ items: all.slice(skip, skip + take).map((n) => drive.serialize(n)), total: all.length });
  });

  router.post('/files/trash/purge', requireUser, async (req, res) => {
    const body = req.body ?? {};
    let ids;
    if (body.all === true) {
      ids = drive.listTrash(req.user).map((n) => n.id);
    } else if (Array.isArray(body.nodeIds) && body.nodeIds.every((id) => typeof id === 'string') && body.nodeIds.length <= 1000) {
      ids = body.nodeIds;
    } else {
      throw badRequest('VALIDATION_FAILED', ['give nodeIds (a list of at most 1000 ids) or all: true']);
    }
    const result = await drive.purge(req.user, ids);
    if (result.affected) changed(req, 'trash', { nodeIds: ids });
    res.json(result);
  });

  router.delete('/files/trash/:id', requireUser, async (req, res) => {
    drive.owned(req.user, req.params.id);
    const result = await drive.purge(req.user, [req.params.id]);
    if (!result.affected) throw notFound('NOT_IN_TRASH', '回收站中没有该项目');
    changed(req, 'trash', { nodeIds: [req.params.id] });
    res.json(result);
  });

  router.post('/files/folders', requireUser, (req, res) => {
    const { name, parentId } = req.body ?? {};
    const node = drive.createFolder(req.user, parentId, name);
    changed(req, 'files', { nodeIds: [node.id], parentId: node.parentId });
    res.status(201).json(drive.serialize(node));
  });

  router.post('/files/move', requireUser, (req, res) => {
    const { ids, parentId } = req.body ?? {};
    if (!Array.isArray(ids) || ids.length === 0 || ids.length > 1000 || !ids.every((id) => typeof id === 'string')) {
      throw badRequest('VALIDATION_FAILED', ['ids must be a list of 1 to 1000 node ids']);
    }
    const items = ids.map((id) => {
      try {
        return { id, ok: true, node: drive.serialize(drive.move(req.user, id, parentId ?? null)), error: null };
      } catch (e) {
        if (e?.status) return { id, ok: false, node: null, error: e.message, code: e.code };
        throw e;
      }
    });
    const moved = items.filter((i) => i.ok).length;
    if (moved) changed(req, 'files', { nodeIds: ids, parentId: parentId ?? null });
    res.json({ items, moved });
  });

  router.patch('/files/:id', requireUser, (req, res) => {
    const node = drive.rename(req.user, req.params.id, req.body?.name);
    changed(req, 'files', { nodeIds: [node.id], parentId: node.parentId });
    res.json(drive.serialize(node));
  });

  router.post('/files/:id/move', requireUser, (req, res) => {
    const node = drive.move(req.user, req.params.id, req.body?.parentId ?? null);
    changed(req, 'files', { nodeIds: [node.id], parentId: node.parentId });
    res.json(drive.serialize(node));
  });

  router.delete('/files/:id', requireUser, (req, res) => {
    const node = drive.trash(req.user, req.params.id);
    changed(req, 'files', { nodeIds: [node.id], parentId: node.parentId });
    res.status(204).end();
  });

  router.post('/files/:id/restore', requireUser, (req, res) => {
    const node = drive.restore(req.user, req.params.id);
    changed(req, 'files', { nodeIds: [node.id], parentId: node.parentId });
    res.json(drive.serialize(node));
  });

  router.get('/files/:id/access-url', requireUser, (req, res) => {
    const node = liveFile(drive, req);
    const expiresIn = standin.settings.presignExpiresSec;
    res.json({ url: standin.presignRead(drive.blobs.get(node.blob).key, { contentType: node.mimeType }), expiresIn });
  });

  router.get('/files/:id/download-url', requireUser, (req, res) => {
    const node = liveFile(drive, req);
    const disposition = `attachment; filename*=UTF-8''${encodeURIComponent(node.name)}`;
    res.json({
      url: standin.presignRead(drive.blobs.get(node.blob).key, { contentType: node.mimeType, disposition }),
      expiresIn: standin.settings.presignExpiresSec,
    });
  });

  router.post('/files/:id/preview/lease', requireUser, (req, res) => {
    res.json(drive.claimLease(req.user, req.params.id, leaseGroup(req.body)));
  });

  router.delete('/files/:id/preview/lease', requireUser, (req, res) => {
    const token = req.body?.token;
    if (typeof token !== 'string') throw badRequest('VALIDATION_FAILED', ['token must be a text']);
    drive.releaseLease(req.user, req.params.id, leaseGroup(req.body), token);
    res.status(204).end();
  });

  router.post('/files/:id/preview/presign', requireUser, (req, res) => {
    const node = liveFile(drive, req);
    const assets = req.body?.assets;
    if (!Array.isArray(assets) || assets.length === 0 || assets.length > PREVIEW_SLOTS.length) {
      throw badRequest('VALIDATION_FAILED', ['assets must be a list of 1 to 5 entries']);
    }
    const uploads = assets.map((a) => {
      if (!a || !PREVIEW_SLOTS.includes(a.slot)) throw badRequest('VALIDATION_FAILED', [`slot must be one of ${PREVIEW_SLOTS.join(', ')}`]);
      if (typeof a.contentType !== 'string' || !/^(image|video)\/[a-z0-9.+-]+$/.test(a.contentType)) {
        throw badRequest('VALIDATION_FAILED', ['contentType must be an image or video type']);
      }
      if (!Number.isInteger(a.size) || a.size < 1 || a.size > PREVIEW_MAX_BYTES) {
        throw badRequest('VALIDATION_FAILED', [`size must be 1 to ${PREVIEW_MAX_BYTES} bytes`]);
      }
      const ext = a.contentType.split('/')[1].replace(/[^a-z0-9]/g, '');
      const key = `previews/${node.id}/${a.slot}-${crypto.randomBytes(6).toString('hex')}.${ext}`;
      const url = standin.presigner.sign('PUT', key, standin.settings.presignExpiresSec, { contentType: a.contentType });
      return { slot: a.slot, url, key };
    });
    res.json({ uploads });
  });

  router.patch('/files/:id/preview', requireUser, async (req, res) => {
    const node = await drive.setPreview(req.user, req.params.id, req.body?.preview);
    changed(req, 'files', { nodeIds: [node.id], parentId: node.parentId });
    res.json(drive.serialize(node));
  });
}

function liveFile(drive, req) {
  const node = drive.live(req.user, req.params.id);
  if (node.type !== 'FILE') throw badRequest('NOT_A_FILE', '只能获取文件的地址');
  return node;
}

function leaseGroup(body) {
  const group = body?.group;
  if (typeof group !== 'string' || !/^[a-z0-9-]{1,32}$/.test(group)) throw badRequest('VALIDATION_FAILED', ['group must be a short lower-case name']);
  return group;
}

function intParam(value, name, fallback, min, max) {
  if (value === undefined) return fallback;
  if (typeof value !== 'string' || !/^\d+$/.test(value) || Number(value) < min || Number(value) > max) {
    throw badRequest('VALIDATION_FAILED', [`${name} must be a whole number from ${min} to ${max}`]);
  }
  return Number(value);
}

// A listing is a search when it filters by text, match, category or continues a cursor.
function listQuery(query) {
  const text = (name) => {
    const v = query[name];
    if (v === undefined) return undefined;
    if (typeof v !== 'string') throw badRequest('VALIDATION_FAILED', [`${name} must be given once`]);
    return v;
  };
  const sort = text('sort') ?? 'createdAt';
  if (!SORTS.includes(sort)) throw badRequest('VALIDATION_FAILED', [`sort must be one of ${SORTS.join(', ')}`]);
  const order = text('order') ?? (sort === 'name' ? 'asc' : 'desc');
  if (!['asc', 'desc'].includes(order)) throw badRequest('VALIDATION_FAILED', ['order must be asc or desc']);
  const match = text('match') ?? 'contains';
  if (!['contains', 'prefix', 'suffix'].includes(match)) throw badRequest('VALIDATION_FAILED', ['match must be contains, prefix or suffix']);
  const category = text('category') ?? 'all';
  if (!CATEGORIES.includes(category)) throw badRequest('VALIDATION_FAILED', [`category must be one of ${CATEGORIES.join(', ')}`]);
  const q = {
    parentId: text('parentId') || null,
    q: (text('q') ?? '').trim(),
    match,
    category,
    sort,
    order,
    foldersFirst: text('foldersFirst') === 'true',
    skip: intParam(text('skip'), 'skip', 0, 0, Number.MAX_SAFE_INTEGER),
    take: intParam(text('take'), 'take', 100, 1, 200),
  };
  q.search = ['q', 'match', 'category', 'cursor'].some((k) => query[k] !== undefined);
  const cursor = text('cursor');
  if (cursor) q.skip = decodeCursor(cursor, q);
  return q;
}

function fingerprint(q) {
  return crypto.createHash('sha256')
    .update(JSON.stringify([q.parentId, q.q, q.match, q.category, q.sort, q.order, q.foldersFirst]))
    .digest('base64url').slice(0, 16);
}

function encodeCursor(offset, q) {
  return Buffer.from(JSON.stringify({ o: offset, f: fingerprint(q) })).toString('base64url');
}

function decodeCursor(cursor, q) {
  try {
    const { o, f } = JSON.parse(Buffer.from(cursor, 'base64url').toString('utf8'));
    if (Number.isSafeInteger(o) && o >= 0 && f === fingerprint(q)) return o;
  } catch {
    // fall through
  }
  throw badRequest('INVALID_CURSOR', '翻页游标无效，请重新搜索');
}
