// Multipart upload sessions of the service: init (or instant when the content is
// already stored), held parts, presigned part addresses, complete, abort, expiry.
// A `clientRequestId` names one upload of one content: repeating init with it
// continues the same session.
import { badRequest, conflict, notFound, ServiceError } from '../http/errors.js';
import { StorageError } from '../storage/objects.js';
import { newId, nowIso, parseByteCount } from '../util.js';
import { checkName } from './drive.js';

const MAX_PRESIGN_BATCH = 100;
const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

export class Uploads {
  constructor(standin) {
    this.standin = standin;
    this.sessions = new Map(); // session id -> session
    this.byRequest = new Map(); // `${userId}:${clientRequestId}` -> session
  }

  reservedBytes(userId) {
    let n = 0;
    for (const s of this.sessions.values()) if (s.ownerId === userId && (s.state === 'open' || s.state === 'completing')) n += s.size;
    return n;
  }

  async init(user, body) {
    const { drive, settings } = this.standin;
    const input = validateInit(body);
    const requestKey = `${user.id}:${input.clientRequestId}`;
    const earlier = this.byRequest.get(requestKey);
    if (earlier) return this.#repeatInit(earlier, input);

    const parentId = drive.folderId(user, input.parentId);
    const usage = drive.usage(user);
    if (BigInt(input.size) > BigInt(usage.freeBytes)) {
      throw new ServiceError(413, 'QUOTA_EXCEEDED', '存储空间不足', { freeBytes: usage.freeBytes });
    }

    const base = {
      id: newId(), ownerId: user.id, clientRequestId: input.clientRequestId, parentId,
      name: input.name, size: input.size, sha256: input.sha256, mimeType: input.mimeType,
      createdAt: nowIso(), nodeId: null,
    };
    if (drive.blob(input.sha256, input.size)) {
      // The service already holds this content: the file is stored at once.
      const node = drive.createFile(user, parentId, input.name, input);
      const session = { ...base, state: 'completed', instant: true, nodeId: node.id };
      this.byRequest.set(requestKey, session);
      this.standin.changed(user.id, 'files', { nodeIds: [node.id], parentId });
      return { instant: true, node: drive.serialize(node) };
    }

    let partSize = settings.partSizeBytes;
    while (Math.ceil(input.size / partSize) > settings.maxParts) partSize *= 2;
    const session = {
      ...base,
      state: 'open',
      instant: false,
      partSize,
      totalParts: Math.max(1, Math.ceil(input.size / partSize)),
      expiresAt: Date.now() + settings.uploadSessionTtlSec * 1000,
    };
    this.standin.objects.createMultipart(session.id, objectKey(session), session);
    this.sessions.set(session.id, session);
    this.byRequest.set(requestKey, session);
    return this.#sessionAnswer(session);
  }

  #sessionAnswer(session) {
    return {
      instant: false,
      sessionId: session.id,
      partSize: session.partSize,
      totalParts: session.totalParts,
      presignExpires: this.standin.settings.presignExpiresSec,
    };
  }

  #repeatInit(session, input) {
    const same = session.name === input.name && session.size === input.size && session.sha256 === input.sha256
      && (session.parentId ?? null) === (input.parentId ?? null);
    if (!same) throw conflict('UPLOAD_INIT_ID_CONFLICT', '上传请求标识已用于其他内容，请重新上传');
    if (session.state === 'open') return this.#sessionAnswer(session);
    if (session.state === 'completing') throw conflict('UPLOAD_COMPLETING', '服务端正在完成上传，请勿重复提交');
    if (session.state === 'completed') {
      const node = this.standin.drive.nodes.get(session.nodeId);
      if (node && this.standin.drive.isLive(node)) return { instant: true, node: this.standin.drive.serialize(node) };
    }
    throw conflict('UPLOAD_INIT_SESSION_ENDED', '原上传会话已结束，请重新上传');
  }

  #session(user, id) {
    const session = this.sessions.get(id);
    if (!session || session.ownerId !== user.id) throw notFound('UPLOAD_NOT_FOUND', '上传会话不存在');
    return session;
  }

  #requireOpen(session) {
    if (session.state === 'open') return;
    if (session.state === 'completing') throw conflict('UPLOAD_COMPLETING', '服务端正在完成上传，请勿重复提交');
    throw conflict('UPLOAD_INIT_SESSION_ENDED', '原上传会话已结束，请重新上传');
  }

  listParts(user, id) {
    const session = this.#session(user, id);
    this.#requireOpen(session);
    const parts = this.standin.objects.listParts(session.id) ?? [];
    return { parts: parts.map((p) => ({ partNumber: p.partNumber, etag: p.etag, size: p.size })) };
  }

  presign(user, id, body) {
    const session = this.#session(user, id);
    this.#requireOpen(session);
    const numbers = body?.partNumbers;
    if (!Array.isArray(numbers) || numbers.length === 0 || numbers.length > MAX_PRESIGN_BATCH) {
      throw badRequest('VALIDATION_FAILED', [`partNumbers must be a list of 1 to ${MAX_PRESIGN_BATCH} part numbers`]);
    }
    const bad = numbers.filter((n) => !Number.isInteger(n) || n < 1 || n > session.totalParts);
    if (bad.length) throw badRequest('VALIDATION_FAILED', [`part numbers out of range 1..${session.totalParts}: ${bad.join(', ')}`]);
    const expires = this.standin.settings.presignExpiresSec;
    return {
      parts: [...new Set(numbers)].map((n) => ({
        partNumber: n,
        url: this.standin.presigner.sign('PUT', objectKey(session), expires, { params: { uploadId: session.id, partNumber: n } }),
      })),
    };
  }

  async complete(user, id, body) {
    const { drive, objects } = this.standin;
    const session = this.#session(user, id);
    const parts = validateCompleteParts(body);
    if (session.state === 'completed') {
      const node = drive.nodes.get(session.nodeId);
      if (node && drive.isLive(node)) return { node: drive.serialize(node) };
    }
    this.#requireOpen(session);

    if (session.size === 0 ? parts.length !== 0 : !coversAllParts(parts, session.totalParts)) {
      const have = new Set(parts.map((p) => p.partNumber));
      const missing = [];
      for (let n = 1; n <= session.totalParts && missing.length < 20; n++) if (!have.has(n)) missing.push(n);
      throw badRequest('UPLOAD_PARTS_INCOMPLETE', session.size === 0 ? '空文件不应包含分片' : `缺少分片：${missing.join(', ')}`, { missing });
    }
    if (session.parentId && !drive.isLive(drive.nodes.get(session.parentId) ?? { deletedAt: 'gone' })) {
      throw notFound('PARENT_NOT_FOUND', '目标文件夹已被删除或移动');
    }

    session.state = 'completing';
    let meta;
    try {
      meta = session.size === 0
        ? await this.#emptyObject(session)
        : await objects.completeMultipart(session.id, parts, session.mimeType);
    } catch (e) {
      session.state = 'open';
      if (e instanceof StorageError && e.code === 'InvalidPart') throw badRequest('UPLOAD_PART_MISMATCH', e.message);
      throw e;
    }
    if (meta.sha256 !== session.sha256 || meta.size !== session.size) {
      // The bytes are not the content the session was opened for.
      await objects.delete(objectKey(session));
      await objects.abortMultipart(session.id);
      session.state = 'aborted';
      throw new ServiceError(422, 'UPLOAD_HASH_MISMATCH', '上传内容与声明的 SHA-256 不一致，请重新上传');
    }
    if (drive.blob(session.sha256, session.size)) {
      await objects.delete(objectKey(session));
    } else {
      const blobKey = `blobs/${session.sha256}`;
      await objects.rename(objectKey(session), blobKey);
      drive.addBlob(session.sha256, blobKey, session.size);
    }
    // The folder may have gone while the parts were joined: keep the file at the root then.
    const parentLive = session.parentId && drive.isLive(drive.nodes.get(session.parentId) ?? { deletedAt: 'gone' });
    const node = drive.createFile(user, parentLive ? session.parentId : null, session.name, session);
    session.state = 'completed';
    session.nodeId = node.id;
    this.standin.changed(user.id, 'files', { nodeIds: [node.id], parentId: node.parentId });
    return { node: drive.serialize(node) };
  }

  async #emptyObject(session) {
    const meta = await this.standin.objects.putBytes(objectKey(session), Buffer.alloc(0), session.mimeType);
    await this.standin.objects.abortMultipart(session.id);
    return meta;
  }

  async abort(user, id) {
    const session = this.#session(user, id);
    if (session.state === 'aborted' || session.state === 'expired') return;
    if (session.state === 'completing') throw conflict('UPLOAD_COMPLETING', '服务端正在完成上传，请勿重复提交');
    if (session.state === 'completed') throw conflict('UPLOAD_ALREADY_COMPLETED', '上传已完成，无法取消');
    session.state = 'aborted';
    await this.standin.objects.abortMultipart(session.id);
  }

  // Sessions left open past their lifetime are dropped with their parts.
  async expireStale(now = Date.now()) {
    for (const s of this.sessions.values()) {
      if (s.state === 'open' && s.expiresAt <= now) {
        s.state = 'expired';
        await this.standin.objects.abortMultipart(s.id);
      }
    }
  }

  clear() {
    this.sessions.clear();
    this.byRequest.clear();
  }
}

export const objectKey = (session) => `uploads/${session.id}`;

function validateInit(body) {
  const problems = [];
  const b = body && typeof body === 'object' ? body : {};
  if (typeof b.clientRequestId !== 'string' || b.clientRequestId.length < 1 || b.clientRequestId.length > 128) {
    problems.push('clientRequestId must be a text of 1 to 128 characters');
  }
  const size = parseByteCount(b.size);
  if (size === null) problems.push('size must be a whole number of bytes');
  if (typeof b.sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(b.sha256)) problems.push('sha256 must be 64 lower-case hexadecimal characters');
  if (b.mimeType !== undefined && b.mimeType !== null && (typeof b.mimeType !== 'string' || b.mimeType.length > 255)) {
    problems.push('mimeType must be a text');
  }
  if (b.parentId !== undefined && b.parentId !== null && typeof b.parentId !== 'string') problems.push('parentId must be a text');
  if (problems.length) throw badRequest('VALIDATION_FAILED', problems);
  checkName(b.name);
  if (size === 0 && b.sha256 !== EMPTY_SHA256) throw badRequest('VALIDATION_FAILED', ['sha256 of an empty file must be the empty digest']);
  return {
    clientRequestId: b.clientRequestId,
    parentId: b.parentId ?? null,
    name: b.name,
    size,
    sha256: b.sha256,
    mimeType: b.mimeType || 'application/octet-stream',
  };
}

function validateCompleteParts(body) {
  const parts = body?.parts;
  if (!Array.isArray(parts)) throw badRequest('VALIDATION_FAILED', ['parts must be a list']);
  const seen = new Set();
  for (const p of parts) {
    if (!p || !Number.isInteger(p.partNumber) || p.partNumber < 1 || typeof p.etag !== 'string') {
      throw badRequest('VALIDATION_FAILED', ['each part needs a partNumber and an etag']);
    }
    if (seen.has(p.partNumber)) throw badRequest('VALIDATION_FAILED', [`part ${p.partNumber} is listed twice`]);
    seen.add(p.partNumber);
  }
  return parts;
}

function coversAllParts(parts, total) {
  if (parts.length !== total) return false;
  return parts.every((p) => p.partNumber >= 1 && p.partNumber <= total);
}
