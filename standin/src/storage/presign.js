// Presigned object-storage addresses: HMAC-SHA256 over the method, the object
// path, every query parameter and the bound headers, with an expiry time.
import crypto from 'node:crypto';
import { timingSafeEqualText } from '../util.js';

export const BUCKET = 'tessaro';
const SIG = 'X-Tss-Signature';
const EXPIRES = 'X-Tss-Expires';
const SIGNED_HEADERS = 'X-Tss-SignedHeaders';

export class Presigner {
  constructor(origin) {
    this.origin = origin;
    this.secret = crypto.randomBytes(32);
  }

  // key: object key ("blobs/…"); params: extra query parameters that become part
  // of the signature; contentType: when given, a PUT must send exactly this Content-Type.
  sign(method, key, expiresInSec, { params = {}, contentType = null } = {}) {
    const url = new URL(`${this.origin}${objectPath(key)}`);
    for (const [k, v] of Object.entries(params)) url.searchParams.set(k, String(v));
    url.searchParams.set(EXPIRES, String(Math.floor(Date.now() / 1000) + expiresInSec));
    if (contentType !== null) url.searchParams.set(SIGNED_HEADERS, 'content-type');
    const headers = contentType !== null ? { 'content-type': contentType } : {};
    url.searchParams.set(SIG, this.#signature(method, url.pathname, url.searchParams, headers));
    return url.href;
  }

  // Answers null when the request may proceed, else {code, message} for a 403.
  verify(method, pathname, searchParams, requestHeaders) {
    const given = searchParams.get(SIG);
    const expires = searchParams.get(EXPIRES);
    if (!given || !expires) return { code: 'AccessDenied', message: 'Request is not signed.' };
    const headers = {};
    const signedHeaders = searchParams.get(SIGNED_HEADERS);
    if (signedHeaders) {
      for (const name of signedHeaders.split(';')) headers[name] = requestHeaders[name] ?? '';
    }
    // A GET signature also admits HEAD of the same object.
    const methods = method === 'HEAD' ? ['HEAD', 'GET'] : [method];
    const ok = methods.some((m) => timingSafeEqualText(given, this.#signature(m, pathname, searchParams, headers)));
    if (!ok) return { code: 'SignatureDoesNotMatch', message: 'The request signature we calculated does not match the signature you provided.' };
    if (!/^\d+$/.test(expires) || Number(expires) * 1000 <= Date.now()) {
      return { code: 'AccessDenied', message: 'Request has expired' };
    }
    return null;
  }

  #signature(method, pathname, searchParams, headers) {
    const query = [...searchParams.entries()]
      .filter(([k]) => k !== SIG)
      .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(v)}`)
      .sort()
      .join('&');
    const headerLines = Object.keys(headers).sort().map((k) => `${k}:${String(headers[k]).trim()}`);
    const text = [method, pathname, query, ...headerLines].join('\n');
    return crypto.createHmac('sha256', this.secret).update(text).digest('hex');
  }
}

export function objectPath(key) {
  return `/s3/${BUCKET}/${key.split('/').map(encodeURIComponent).join('/')}`;
}

// "/s3/tessaro/a/b%20c" -> "a/b c", or null for anything else.
export function keyFromPath(pathname) {
  const prefix = `/s3/${BUCKET}/`;
  if (!pathname.startsWith(prefix)) return null;
  try {
    const key = pathname.slice(prefix.length).split('/').map(decodeURIComponent).join('/');
    return key === '' ? null : key;
  } catch {
    return null;
  }
}
