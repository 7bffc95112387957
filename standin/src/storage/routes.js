// The object-storage endpoint under /s3/: presigned GET/HEAD with Range,
// presigned object PUTs and multipart part PUTs, S3-style XML errors.
import express from 'express';
import { pipeline } from 'node:stream/promises';
import { Transform } from 'node:stream';
import { s3ErrorXml } from '../http/faults.js';
import { keyFromPath } from './presign.js';
import { StorageError } from './objects.js';

export const PROBE_SINK_PREFIX = 'probe/sink/';
const MAX_OBJECT_BYTES = 5 * 1024 ** 3;

export function storageRouter(standin) {
  const router = express.Router();

  router.use(async (req, res) => {
    const url = new URL(req.originalUrl, 'https://standin.invalid');
    const key = keyFromPath(url.pathname);
    try {
      if (!key) throw new StorageError(404, 'NoSuchBucket', 'The specified bucket does not exist.');
      if (!['GET', 'HEAD', 'PUT'].includes(req.method)) throw new StorageError(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
      const denied = standin.presigner.verify(req.method, url.pathname, url.searchParams, req.headers);
      if (denied) throw new StorageError(403, denied.code, denied.message);
      if (req.method === 'PUT') await put(standin, req, res, key, url.searchParams);
      else await serveObject(standin, req, res, key, url.searchParams);
    } catch (e) {
      sendStorageError(req, res, e, standin);
    }
  });
  return router;
}

export function sendStorageError(req, res, e, standin) {
  if (res.headersSent) {
    res.destroy();
    return;
  }
  if (e instanceof StorageError) {
    req.resume();
    res.status(e.status).type('application/xml').send(s3ErrorXml(e.code, e.message));
    return;
  }
  if (e?.code === 'ERR_STREAM_PREMATURE_CLOSE' || e?.code === 'ECONNRESET' || req.destroyed) {
    res.destroy();
    return;
  }
  standin.log(`storage error on ${req.method} ${req.path}: ${e?.stack ?? e}`);
  res.status(500).type('application/xml').send(s3ErrorXml('InternalError', 'We encountered an internal error. Please try again.'));
}

function requireLength(req) {
  const text = req.headers['content-length'];
  if (text === undefined || req.headers['transfer-encoding']) {
    throw new StorageError(411, 'MissingContentLength', 'You must provide the Content-Length HTTP header.');
  }
  if (!/^\d+$/.test(text)) throw new StorageError(400, 'InvalidArgument', 'Content-Length is not a number.');
  const n = Number(text);
  if (n > MAX_OBJECT_BYTES) throw new StorageError(400, 'EntityTooLarge', 'Your proposed upload exceeds the maximum allowed object size.');
  return n;
}

async function put(standin, req, res, key, query) {
  const length = requireLength(req);
  if (query.has('uploadId')) {
    const partNumber = Number(query.get('partNumber'));
    const part = await standin.objects.putPart(query.get('uploadId'), key, partNumber, req, length);
    res.setHeader('ETag', part.etag);
    res.status(200).end();
    return;
  }
  if (key.startsWith(PROBE_SINK_PREFIX)) {
    const { etag } = await standin.objects.discard(req, length);
    res.setHeader('ETag', etag);
    res.status(200).end();
    return;
  }
  const meta = await standin.objects.putObject(key, req, { contentLength: length, contentType: req.headers['content-type'] });
  res.setHeader('ETag', meta.etag);
  res.status(200).end();
}

// Answers a stored object, honouring Range (also used for the public package downloads).
export async function serveObject(standin, req, res, key, query) {
  const meta = standin.objects.head(key);
  if (!meta) throw new StorageError(404, 'NoSuchKey', 'The specified key does not exist.');
  const shaping = req.traffic?.shaping ?? {};
  const size = meta.size;
  const rangeHeader = shaping.ignoreRange ? undefined : req.headers.range;
  let range = parseRange(rangeHeader, size);
  if (range === 'unsatisfiable') {
    res.setHeader('Content-Range', `bytes */${size}`);
    throw new StorageError(416, 'InvalidRange', 'The requested range is not satisfiable');
  }
  if (range && shaping.rangeShift) {
    // A faulty server answering a different range than asked for (honestly labelled).
    const start = Math.min(range.start + shaping.rangeShift, size - 1);
    range = { start, end: Math.min(range.end + shaping.rangeShift, size - 1) };
  }

  res.setHeader('Accept-Ranges', 'bytes');
  res.setHeader('ETag', meta.etag);
  res.setHeader('Last-Modified', meta.lastModified.toUTCString());
  res.setHeader('Content-Type', query.get('response-content-type') ?? meta.contentType);
  if (query.has('response-content-disposition')) res.setHeader('Content-Disposition', query.get('response-content-disposition'));
  if (query.has('response-cache-control')) res.setHeader('Cache-Control', query.get('response-cache-control'));

  const start = range ? range.start : 0;
  const end = range ? range.end : size - 1;
  const length = size === 0 ? 0 : end - start + 1;
  if (range) {
    res.status(206);
    res.setHeader('Content-Range', shaping.contentRange ?? `bytes ${start}-${end}/${size}`);
  } else {
    res.status(200);
  }
  res.setHeader('Content-Length', String(length));
  if (req.method === 'HEAD' || length === 0) {
    res.end();
    return;
  }
  const stages = [standin.objects.openRead(key, start, end)];
  if (shaping.throttleBytesPerSec) stages.push(throttle(shaping.throttleBytesPerSec));
  await pipeline(...stages, res);
}

// One "bytes=" range; several ranges or a malformed header are ignored (whole
// object), as HTTP allows. Answers {start, end}, null or 'unsatisfiable'.
export function parseRange(header, size) {
  if (typeof header !== 'string') return null;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  if (m[1] === '') {
    const suffix = Number(m[2]);
    if (suffix === 0 || size === 0) return 'unsatisfiable';
    return { start: Math.max(0, size - suffix), end: size - 1 };
  }
  const start = Number(m[1]);
  const end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  if (m[2] !== '' && Number(m[2]) < start) return null;
  if (start >= size) return 'unsatisfiable';
  return { start, end };
}

function throttle(bytesPerSec) {
  const began = Date.now();
  let sent = 0;
  const slice = Math.max(1, Math.floor(bytesPerSec / 20));
  return new Transform({
    async transform(chunk, _enc, cb) {
      try {
        for (let off = 0; off < chunk.length; off += slice) {
          const piece = chunk.subarray(off, off + slice);
          sent += piece.length;
          const due = began + (sent / bytesPerSec) * 1000;
          const wait = due - Date.now();
          if (wait > 0) await new Promise((r) => setTimeout(r, wait));
          this.push(piece);
        }
        cb();
      } catch (e) {
        cb(e);
      }
    },
  });
}

