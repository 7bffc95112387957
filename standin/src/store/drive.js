// The users' file trees: folders and files, trash, content blobs, usage, listing and search.
// A node is in the trash when it or one of its ancestors carries `deletedAt`;
// only the node that was deleted directly is listed in the trash.
import { badRequest, conflict, forbidden, notFound } from '../http/errors.js';
import { bytesText, newId, nowIso } from '../util.js';

export const NODE_NAME_REASONS = ['required', 'length', 'characters', 'dot', 'trailing', 'reserved'];

// The same rule the clients apply before creating or renaming a node.
export function nameProblem(name) {
  if (typeof name !== 'string' || name.trim() === '') return 'required';
  if (name.length > 255) return 'length';
  if (/[\\/:*?"<>|\u0000-\u001f]/.test(name)) return 'characters';
  if (name === '.' || name === '..') return 'dot';
  if (/[. ]$/.test(name)) return 'trailing';
  if (/^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\..*)?$/i.test(name)) return 'reserved';
  return null;
}

export function checkName(name) {
  const reason = nameProblem(name);
  if (reason) throw badRequest('INVALID_NAME', `名称不合规：${reason}`, { reason });
}

const collator = new Intl.Collator('zh-CN', { numeric: true, sensitivity: 'base' });

const CATEGORY_RULES = {
  image: { mime: [/^image\//], ext: ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'heic', 'heif', 'tif', 'tiff', 'avif'] },
  video: { mime: [/^video\//], ext: ['mp4', 'mkv', 'mov', 'avi', 'webm', 'm4v', 'flv', 'wmv'] },
  audio: { mime: [/^audio\//], ext: ['mp3', 'flac', 'wav', 'aac', 'ogg', 'm4a', 'opus'] },
  document: {
    mime: [/^text\//, /pdf/, /word/, /document/, /sheet/, /excel/, /presentation/, /powerpoint/],
    ext: ['txt', 'md', 'pdf', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'csv', 'rtf', 'odt', 'ods', 'odp'],
  },
  archive: { mime: [/zip/, /tar/, /rar/, /7z/, /compressed/, /gzip/], ext: ['zip', 'rar', '7z', 'tar', 'gz', 'tgz', 'bz2', 'xz'] },
};
export const CATEGORIES = ['all', 'folder', 'image', 'video', 'audio', 'document', 'archive', 'other'];

export function categoryOf(node) {
  if (node.type === 'FOLDER') return 'folder';
  const mime = (node.mimeType ?? '').toLowerCase();
  const dot = node.name.lastIndexOf('.');
  const ext = dot > 0 ? node.name.slice(dot + 1).toLowerCase() : '';
  for (const [category, rule] of Object.entries(CATEGORY_RULES)) {
    if (rule.mime.some((re) => re.test(mime))) return category;
  }
  for (const [category, rule] of Object.entries(CATEGORY_RULES)) {
    if (rule.ext.includes(ext)) return category;
  }
  return 'other';
}

export class Drive {
  constructor(standin) {
    this.standin = standin;
    this.nodes = new Map();
    this.children = new Map(); // parent key -> Set of child ids (trashed included)
    this.blobs = new Map(); // sha256 -> {key, size, refs}
    this.leases = new Map(); // `${nodeId}:${group}` -> {token, expiresAt}
  }

  #parentKey(ownerId, parentId) {
    return parentId ?? `root:${ownerId}`;
  }

  #link(node) {
    const key = this.#parentKey(node.ownerId, node.parentId);
    if (!this.children.has(key)) this.children.set(key, new Set());
    this.children.get(key).add(node.id);
  }

  #unlink(node) {
    this.children.get(this.#parentKey(node.ownerId, node.parentId))?.delete(node.id);
  }

  isLive(node) {
    for (let n = node; n; n = n.parentId ? this.nodes.get(n.parentId) : null) {
      if (n.deletedAt) return false;
    }
    return true;
  }

  // A node of the user, live or trashed; 404 otherwise (also for other users' nodes).
  owned(user, id) {
    const node = typeof id === 'string' ? this.nodes.get(id) : null;
    if (!node || node.ownerId !== user.id) throw notFound('NODE_NOT_FOUND', '文件或文件夹不存在');
    return node;
  }

  live(user, id) {
    const node = this.owned(user, id);
    if (!this.isLive(node)) throw notFound('NODE_NOT_FOUND', '文件或文件夹不存在');
    return node;
  }

  // The folder id to create into: null for the root, else a live folder of the user.
  folderId(user, parentId) {
    if (parentId === undefined || parentId === null || parentId === '') return null;
    const folder = this.live(user, parentId);
    if (folder.type !== 'FOLDER') throw badRequest('PARENT_NOT_FOLDER', '目标不是文件夹');
    return folder.id;
  }

  liveChildren(ownerId, parentId) {
    const ids = this.children.get(this.#parentKey(ownerId, parentId));
    if (!ids) return [];
    const out = [];
    for (const id of ids) {
      const n = this.nodes.get(id);
      if (n && !n.deletedAt) out.push(n);
    }
    return out;
  }

  #descendants(node) {
    const out = [];
    const stack = [node];
    while (stack.length) {
      const n = stack.pop();
      out.push(n);
      const ids = this.children.get(n.id);
      if (ids) for (const id of ids) stack.push(this.nodes.get(id));
    }
    return out;
  }

  path(node) {
    const names = [];
    for (let n = node; n; n = n.parentId ? this.nodes.get(n.parentId) : null) names.push(n.name);
    return `/${names.reverse().join('/')}`;
  }

  #nameTaken(ownerId, parentId, name, exceptId = null) {
    return this.liveChildren(ownerId, parentId).some((n) => n.name === name && n.id !== exceptId);
  }

  // "a.txt" -> "a (1).txt", "dir" -> "dir (1)", the first free one.
  uniqueName(ownerId, parentId, name, type) {
    if (!this.#nameTaken(ownerId, parentId, name)) return name;
    const dot = type === 'FILE' ? name.lastIndexOf('.') : -1;
    const stem = dot > 0 ? name.slice(0, dot) : name;
    const ext = dot > 0 ? name.slice(dot) : '';
    for (let i = 1; ; i++) {
      const candidate = `${stem} (${i})${ext}`;
      if (candidate.length <= 255 && !this.#nameTaken(ownerId, parentId, candidate)) return candidate;
      if (candidate.length > 255) throw conflict('NAME_CONFLICT', '同名文件已存在');
    }
  }

  #make(user, parentId, name, fields) {
    const at = nowIso();
    const node = {
      id: newId(),
      ownerId: user.id,
      parentId,
      name,
      createdAt: at,
      updatedAt: at,
      deletedAt: null,
      protectedRole: null,
      preview: null,
      ...fields,
    };
    this.nodes.set(node.id, node);
    this.#link(node);
    return node;
  }

  createFolder(user, parentId, name, { protectedRole = null } = {}) {
    checkName(name);
    const parent = this.folderId(user, parentId);
    const node = this.#make(user, parent, this.uniqueName(user.id, parent, name, 'FOLDER'), {
      type: 'FOLDER', size: 0, mimeType: null, blob: null, protectedRole,
    });
    this.#touch(parent);
    return node;
  }

  createFile(user, parentId, name, { size, mimeType, sha256 }) {
    checkName(name);
    const parent = this.folderId(user, parentId);
    const blob = this.blobs.get(sha256);
    if (!blob || blob.size !== size) throw new Error(`no stored content ${sha256}`);
    blob.refs += 1;
    const node = this.#make(user, parent, this.uniqueName(user.id, parent, name, 'FILE'), {
      type: 'FILE', size, mimeType: mimeType || 'application/octet-stream', blob: sha256,
    });
    this.#touch(parent);
    return node;
  }

  #touch(folderId) {
    const folder = folderId ? this.nodes.get(folderId) : null;
    if (folder) folder.updatedAt = nowIso();
  }

  // Content store: verified blobs by SHA-256, shared by every node with that content.
  blob(sha256, size) {
    const b = this.blobs.get(sha256);
    return b && b.size === size ? b : null;
  }

  addBlob(sha256, key, size) {
    if (!this.blobs.has(sha256)) this.blobs.set(sha256, { key, size, refs: 0 });
    return this.blobs.get(sha256);
  }

  rename(user, id, name) {
    checkName(name);
    const node = this.live(user, id);
    if (node.protectedRole) throw forbidden('NODE_PROTECTED', '系统保护目录不可改名、移动或删除');
    if (node.name === name) return node;
    if (this.#nameTaken(user.id, node.parentId, name, node.id)) throw conflict('NAME_CONFLICT', '同一目录下已有同名文件或文件夹');
    node.name = name;
    node.updatedAt = nowIso();
    return node;
  }

  move(user, id, parentId) {
    const node = this.live(user, id);
    if (node.protectedRole) throw forbidden('NODE_PROTECTED', '系统保护目录不可改名、移动或删除');
    const target = this.folderId(user, parentId);
    if (target === node.parentId) return node;
    for (let f = target ? this.nodes.get(target) : null; f; f = f.parentId ? this.nodes.get(f.parentId) : null) {
      if (f.id === node.id) throw badRequest('MOVE_INTO_SELF', '不能移动到自身或其子目录');
    }
    if (this.#nameTaken(user.id, target, node.name)) throw conflict('NAME_CONFLICT', '目标目录下已有同名文件或文件夹');
    const from = node.parentId;
    this.#unlink(node);
    node.parentId = target;
    this.#link(node);
    node.updatedAt = nowIso();
    this.#touch(from);
    this.#touch(target);
    return node;
  }

  trash(user, id) {
    const node = this.live(user, id);
    if (node.protectedRole) throw forbidden('NODE_PROTECTED', '系统保护目录不可改名、移动或删除');
    node.deletedAt = nowIso();
    this.#touch(node.parentId);
    return node;
  }

  #trashRoot(user, id) {
    const node = this.owned(user, id);
    if (!node.deletedAt) throw notFound('NOT_IN_TRASH', '回收站中没有该项目');
    return node;
  }

  restore(user, id) {
    const node = this.#trashRoot(user, id);
    // A parent that is gone or itself in the trash: the node comes back at the root.
    const parent = node.parentId ? this.nodes.get(node.parentId) : null;
    if (node.parentId && (!parent || !this.isLive(parent))) {
      this.#unlink(node);
      node.parentId = null;
      this.#link(node);
    }
    node.name = this.uniqueName(user.id, node.parentId, node.name, node.type);
    node.deletedAt = null;
    node.updatedAt = nowIso();
    return node;
  }

  listTrash(user) {
    const items = [];
    for (const n of this.nodes.values()) if (n.ownerId === user.id && n.deletedAt) items.push(n);
    return items.sort((a, b) => (a.deletedAt < b.deletedAt ? 1 : a.deletedAt > b.deletedAt ? -1 : a.id < b.id ? -1 : 1));
  }

  // Removes trashed nodes with everything inside them. Unknown ids are skipped.
  async purge(user, ids) {
    let affected = 0;
    let freed = 0;
    const roots = [];
    for (const id of ids) {
      const node = this.nodes.get(id);
      if (node && node.ownerId === user.id && node.deletedAt) roots.push(node);
    }
    for (const root of roots) {
      if (!this.nodes.has(root.id)) continue; // inside another purged root
      for (const n of this.#descendants(root)) {
        affected += 1;
        if (n.type === 'FILE') {
          freed += n.size;
          await this.#releaseBlob(n.blob);
        }
        await this.#dropPreviewObjects(n.preview, null);
        this.#unlink(n);
        this.nodes.delete(n.id);
        this.children.delete(n.id);
      }
    }
    return { affected, freedBytes: bytesText(freed) };
  }

  async #releaseBlob(sha256) {
    const blob = this.blobs.get(sha256);
    if (!blob) return;
    blob.refs -= 1;
    if (blob.refs <= 0) {
      this.blobs.delete(sha256);
      await this.standin.objects.delete(blob.key);
    }
  }

  usage(user) {
    let used = 0;
    for (const n of this.nodes.values()) if (n.ownerId === user.id && n.type === 'FILE') used += n.size;
    const reserved = this.standin.uploads.reservedBytes(user.id);
    const free = user.quotaBytes - used - reserved;
    const answer = {
      quotaBytes: bytesText(user.quotaBytes),
      usedBytes: bytesText(used),
      reservedBytes: bytesText(reserved),
      freeBytes: bytesText(free),
      organization: null,
    };
    if (free < 0) answer.personalOverBytes = bytesText(-free);
    return answer;
  }

  // Listing and search. Answers {items, total, nextCursor}.
  list(user, q) {
    let items;
    if (q.search) {
      const needle = (q.q ?? '').toLowerCase();
      const base = q.parentId ? this.folderId(user, q.parentId) : null;
      const basePath = base ? `${this.path(this.nodes.get(base))}/` : null;
      items = [];
      for (const n of this.nodes.values()) {
        if (n.ownerId !== user.id || !this.isLive(n)) continue;
        if (basePath && !this.path(n).startsWith(basePath)) continue;
        if (needle && !nameMatches(n.name.toLowerCase(), needle, q.match)) continue;
        if (q.category !== 'all' && categoryOf(n) !== q.category) continue;
        items.push(n);
      }
    } else {
      items = this.liveChildren(user.id, this.folderId(user, q.parentId));
    }
    items.sort(comparator(q.sort, q.order, q.foldersFirst));
    const total = items.length;
    const page = items.slice(q.skip, q.skip + q.take);
    const nextOffset = q.skip + page.length;
    return { items: page, total, nextOffset: nextOffset < total ? nextOffset : null };
  }

  // Preview leases: one holder per node and group at a time.
  claimLease(user, id, group) {
    const node = this.live(user, id);
    const key = `${node.id}:${group}`;
    const held = this.leases.get(key);
    if (held && held.expiresAt > Date.now()) return { acquired: false, token: null };
    const token = newId();
    this.leases.set(key, { token, expiresAt: Date.now() + this.standin.settings.previewLeaseTtlSec * 1000 });
    return { acquired: true, token };
  }

  releaseLease(user, id, group, token) {
    const node = this.owned(user, id);
    const key = `${node.id}:${group}`;
    const held = this.leases.get(key);
    if (!held || held.token !== token) throw conflict('LEASE_NOT_HELD', '预览生成租约不存在或已被他人持有');
    this.leases.delete(key);
  }

  // Stores a preview record; the object keys must be this node's uploaded preview objects.
  async setPreview(user, id, record) {
    const node = this.live(user, id);
    if (node.type !== 'FILE') throw badRequest('NOT_A_FILE', '只有文件可以有预览');
    const clean = validatePreview(record, node.id, this.standin.objects);
    await this.#dropPreviewObjects(node.preview, clean);
    node.preview = clean;
    node.updatedAt = nowIso();
    return node;
  }

  async #dropPreviewObjects(old, replacement) {
    const keep = new Set(previewKeys(replacement));
    for (const key of previewKeys(old)) if (!keep.has(key)) await this.standin.objects.delete(key);
  }

  // The node as the service answers it; preview assets carry fresh read addresses.
  serialize(node) {
    const out = {
      id: node.id,
      name: node.name,
      type: node.type,
      parentId: node.parentId,
      path: this.path(node),
      size: bytesText(node.type === 'FILE' ? node.size : 0),
      mimeType: node.mimeType,
      preview: this.#previewWithUrls(node.preview),
      protected: Boolean(node.protectedRole),
      protectedRole: node.protectedRole,
      createdAt: node.createdAt,
      updatedAt: node.updatedAt,
    };
    if (node.deletedAt) out.deletedAt = node.deletedAt;
    return out;
  }

  #previewWithUrls(record) {
    if (!record) return null;
    const sign = (asset) => (asset ? { ...asset, url: this.standin.presignRead(asset.key) } : asset);
    const out = { ...record };
    if (record.list) out.list = sign(record.list);
    if (record.preview) out.preview = sign(record.preview);
    if (record.video) {
      out.video = {};
      for (const slot of ['poster', 'clip', 'sprite']) if (record.video[slot]) out.video[slot] = sign(record.video[slot]);
    }
    return out;
  }

  clear() {
    this.nodes.clear();
    this.children.clear();
    this.blobs.clear();
    this.leases.clear();
  }
}

function nameMatches(name, needle, match) {
  if (match === 'prefix') return name.startsWith(needle);
  if (match === 'suffix') return name.endsWith(needle);
  return name.includes(needle);
}

function comparator(sort, order, foldersFirst) {
  const dir = order === 'asc' ? 1 : -1;
  const key = {
    name: (a, b) => collator.compare(a.name, b.name),
    size: (a, b) => a.size - b.size,
    createdAt: (a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : 0),
    updatedAt: (a, b) => (a.updatedAt < b.updatedAt ? -1 : a.updatedAt > b.updatedAt ? 1 : 0),
  }[sort];
  return (a, b) => {
    if (foldersFirst && a.type !== b.type) return a.type === 'FOLDER' ? -1 : 1;
    return dir * key(a, b) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  };
}

function previewKeys(record) {
  if (!record) return [];
  const keys = [];
  for (const a of [record.list, record.preview, record.video?.poster, record.video?.clip, record.video?.sprite]) {
    if (a?.key) keys.push(a.key);
  }
  return keys;
}

const dimension = (v) => Number.isInteger(v) && v > 0 && v <= 100000;

function validatePreview(record, nodeId, objects) {
  const bad = (why) => badRequest('PREVIEW_INVALID', `预览记录无效：${why}`);
  if (!record || typeof record !== 'object' || Array.isArray(record)) throw bad('not an object');
  if (record.v !== 1) throw bad('v must be 1');
  if (!['ready', 'partial', 'none'].includes(record.status)) throw bad('status');
  const asset = (a, name, extra = {}) => {
    if (a === undefined) return undefined;
    if (!a || typeof a !== 'object') throw bad(name);
    if (typeof a.key !== 'string' || !a.key.startsWith(`previews/${nodeId}/`)) throw bad(`${name}.key`);
    if (!objects.head(a.key)) throw bad(`${name}.key not uploaded`);
    if (!dimension(a.width) || !dimension(a.height)) throw bad(`${name} size`);
    const out = { key: a.key, width: a.width, height: a.height };
    for (const [k, check] of Object.entries(extra)) {
      if (!check(a[k])) throw bad(`${name}.${k}`);
      out[k] = a[k];
    }
    return out;
  };
  const out = { v: 1, status: record.status };
  if (record.status === 'none') return out;
  if (record.list !== undefined || record.preview !== undefined) {
    out.list = asset(record.list, 'list');
    out.preview = asset(record.preview, 'preview');
  }
  if (record.video !== undefined) {
    if (!record.video || typeof record.video !== 'object') throw bad('video');
    out.video = {};
    const poster = asset(record.video.poster, 'poster');
    const clip = asset(record.video.clip, 'clip', { durationMs: (v) => Number.isInteger(v) && v >= 0 });
    const sprite = asset(record.video.sprite, 'sprite', {
      columns: (v) => Number.isInteger(v) && v > 0,
      rows: (v) => Number.isInteger(v) && v > 0,
      timesMs: (v) => Array.isArray(v) && v.every((t) => Number.isInteger(t) && t >= 0),
    });
    if (poster) out.video.poster = poster;
    if (clip) out.video.clip = clip;
    if (sprite) out.video.sprite = sprite;
  }
  if (!out.list && !out.preview && !out.video) throw bad('no assets');
  return out;
}
