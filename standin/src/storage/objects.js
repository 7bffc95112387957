// Object storage on disk: objects by key, multipart uploads with parts, and
// assembly that streams the parts into one file while hashing it.
// Object bytes never stay in memory; file names are hashes of the keys.
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { pipeline } from 'node:stream/promises';
import { Transform } from 'node:stream';

export class StorageError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

export class ObjectStore {
  constructor(dir) {
    this.dir = dir;
    this.objectsDir = path.join(dir, 'objects');
    this.partsDir = path.join(dir, 'parts');
    this.tmpDir = path.join(dir, 'tmp');
    for (const d of [this.objectsDir, this.partsDir, this.tmpDir]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
    this.objects = new Map(); // key -> {file, size, etag, contentType, lastModified, sha256?}
    this.multipart = new Map(); // uploadId -> {key, partSize, totalParts, size, parts: Map}
    this.tmpCounter = 0;
  }

  #fileFor(key) {
    return path.join(this.objectsDir, crypto.createHash('sha256').update(key).digest('hex'));
  }

  #tmpFile() {
    return path.join(this.tmpDir, `${process.pid}-${++this.tmpCounter}-${crypto.randomBytes(4).toString('hex')}`);
  }

  head(key) {
    return this.objects.get(key) ?? null;
  }

  // Streams `source` into a temporary file, checks its length, then moves it in place.
  async #receive(source, expectedLength, { sha256 = false } = {}) {
    const tmp = this.#tmpFile();
    const md5 = crypto.createHash('md5');
    const sha = sha256 ? crypto.createHash('sha256') : null;
    let length = 0;
    const meter = new Transform({
      transform(chunk, _enc, cb) {
        length += chunk.length;
        if (length > expectedLength) {
          cb(new StorageError(400, 'IncompleteBody', 'body longer than Content-Length'));
          return;
        }
        md5.update(chunk);
        sha?.update(chunk);
        cb(null, chunk);
      },
    });
    try {
      await pipeline(source, meter, fs.createWriteStream(tmp, { mode: 0o600 }));
    } catch (e) {
      await fsp.rm(tmp, { force: true });
      throw e;
    }
    if (length !== expectedLength) {
      await fsp.rm(tmp, { force: true });
      throw new StorageError(400, 'IncompleteBody', 'body shorter than Content-Length');
    }
    return { tmp, length, md5: md5.digest('hex'), sha256: sha?.digest('hex') ?? null };
  }

  async putObject(key, source, { contentLength, contentType }) {
    const got = await this.#receive(source, contentLength, { sha256: true });
    const file = this.#fileFor(key);
    await fsp.rename(got.tmp, file);
    const meta = {
      file,
      size: got.length,
      etag: `"${got.md5}"`,
      sha256: got.sha256,
      contentType: contentType || 'application/octet-stream',
      lastModified: new Date(),
    };
    this.objects.set(key, meta);
    return meta;
  }

  // Reads and drops a body (a sink for upload speed probes); answers its length.
  async discard(source, contentLength) {
    let length = 0;
    for await (const chunk of source) {
      length += chunk.length;
      if (length > contentLength) throw new StorageError(400, 'IncompleteBody', 'body longer than Content-Length');
    }
    if (length !== contentLength) throw new StorageError(400, 'IncompleteBody', 'body shorter than Content-Length');
    return { etag: `"${crypto.createHash('md5').update(String(length)).digest('hex')}"` };
  }

  // Makes an object from bytes in memory (small fixtures such as the probe blob).
  async putBytes(key, bytes, contentType) {
    const { Readable } = await import('node:stream');
    return this.putObject(key, Readable.from([bytes]), { contentLength: bytes.length, contentType });
  }

  async delete(key) {
    const meta = this.objects.get(key);
    if (!meta) return false;
    this.objects.delete(key);
    await fsp.rm(meta.file, { force: true });
    return true;
  }

  async rename(fromKey, toKey) {
    const meta = this.objects.get(fromKey);
    if (!meta) throw new StorageError(404, 'NoSuchKey', 'The specified key does not exist.');
    const file = this.#fileFor(toKey);
    await fsp.rename(meta.file, file);
    this.objects.delete(fromKey);
    const moved = { ...meta, file };
    this.objects.set(toKey, moved);
    return moved;
  }

  openRead(key, start, endInclusive) {
    const meta = this.objects.get(key);
    if (!meta) throw new StorageError(404, 'NoSuchKey', 'The specified key does not exist.');
    return fs.createReadStream(meta.file, { start, end: endInclusive, highWaterMark: 1024 * 1024 });
  }

  // Multipart uploads. The expected part layout is part of the upload, so a
  // part of the wrong length is refused when it arrives.
  createMultipart(uploadId, key, { partSize, totalParts, size }) {
    this.multipart.set(uploadId, { key, partSize, totalParts, size, parts: new Map(), assembling: false });
    fs.mkdirSync(path.join(this.partsDir, uploadId), { recursive: true, mode: 0o700 });
  }

  multipartUpload(uploadId) {
    return this.multipart.get(uploadId) ?? null;
  }

  expectedPartLength(upload, partNumber) {
    if (partNumber < upload.totalParts) return upload.partSize;
    return upload.size - (upload.totalParts - 1) * upload.partSize;
  }

  async putPart(uploadId, key, partNumber, source, contentLength) {
    const upload = this.multipart.get(uploadId);
    if (!upload || upload.key !== key) throw new StorageError(404, 'NoSuchUpload', 'The specified multipart upload does not exist.');
    if (upload.assembling) throw new StorageError(409, 'OperationAborted', 'The upload is being completed.');
    if (!Number.isInteger(partNumber) || partNumber < 1 || partNumber > upload.totalParts) {
      throw new StorageError(400, 'InvalidArgument', `Part number must be an integer between 1 and ${upload.totalParts}.`);
    }
    const expected = this.expectedPartLength(upload, partNumber);
    if (contentLength !== expected) {
      throw new StorageError(400, 'InvalidPartSize', `Part ${partNumber} must be ${expected} bytes, got ${contentLength}.`);
    }
    const got = await this.#receive(source, contentLength);
    if (!this.multipart.has(uploadId)) {
      // Aborted while the part was arriving.
      await fsp.rm(got.tmp, { force: true });
      throw new StorageError(404, 'NoSuchUpload', 'The specified multipart upload does not exist.');
    }
    const file = path.join(this.partsDir, uploadId, String(partNumber));
    await fsp.rename(got.tmp, file);
    const part = { partNumber, etag: `"${got.md5}"`, size: got.length, file, md5: got.md5, lastModified: new Date() };
    upload.parts.set(partNumber, part);
    return part;
  }

  listParts(uploadId) {
    const upload = this.multipart.get(uploadId);
    if (!upload) return null;
    return [...upload.parts.values()].sort((a, b) => a.partNumber - b.partNumber);
  }

  // Joins the listed parts (in part-number order) into the object `key`.
  // Every part must be present with the given ETag; answers the object's meta with its SHA-256.
  async completeMultipart(uploadId, parts, contentType) {
    const upload = this.multipart.get(uploadId);
    if (!upload) throw new StorageError(404, 'NoSuchUpload', 'The specified multipart upload does not exist.');
    const sorted = [...parts].sort((a, b) => a.partNumber - b.partNumber);
    const chosen = [];
    for (const { partNumber, etag } of sorted) {
      const stored = upload.parts.get(partNumber);
      if (!stored || unquote(stored.etag) !== unquote(etag)) {
        throw new StorageError(400, 'InvalidPart', `Part ${partNumber} was not uploaded or its ETag differs.`);
      }
      chosen.push(stored);
    }
    upload.assembling = true;
    const tmp = this.#tmpFile();
    const sha = crypto.createHash('sha256');
    let size = 0;
    try {
      const out = fs.createWriteStream(tmp, { mode: 0o600 });
      const opened = new Promise((resolve, reject) => { out.once('open', resolve); out.once('error', reject); });
      await opened;
      for (const part of chosen) {
        for await (const chunk of fs.createReadStream(part.file, { highWaterMark: 1024 * 1024 })) {
          sha.update(chunk);
          size += chunk.length;
          if (!out.write(chunk)) await new Promise((resolve) => out.once('drain', resolve));
        }
      }
      await new Promise((resolve, reject) => out.end((err) => (err ? reject(err) : resolve())));
    } catch (e) {
      upload.assembling = false;
      await fsp.rm(tmp, { force: true });
      throw e;
    }
    const md5s = Buffer.concat(chosen.map((p) => Buffer.from(p.md5, 'hex')));
    const etag = `"${crypto.createHash('md5').update(md5s).digest('hex')}-${chosen.length}"`;
    const file = this.#fileFor(upload.key);
    await fsp.rename(tmp, file);
    const meta = { file, size, etag, sha256: sha.digest('hex'), contentType: contentType || 'application/octet-stream', lastModified: new Date() };
    this.objects.set(upload.key, meta);
    await this.abortMultipart(uploadId);
    return meta;
  }

  async abortMultipart(uploadId) {
    const existed = this.multipart.delete(uploadId);
    await fsp.rm(path.join(this.partsDir, uploadId), { recursive: true, force: true });
    return existed;
  }

  async clear() {
    this.objects.clear();
    this.multipart.clear();
    for (const d of [this.objectsDir, this.partsDir, this.tmpDir]) {
      await fsp.rm(d, { recursive: true, force: true });
      await fsp.mkdir(d, { recursive: true, mode: 0o700 });
    }
  }
}

function unquote(etag) {
  return String(etag ?? '').replace(/^W\//, '').replace(/^"(.*)"$/, '$1');
}
