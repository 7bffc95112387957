// Cross-origin rules of the API and of object storage.

// The web application's origins may call the API from a page: the desktop app's
// own scheme and loopback pages (the front end under development and its tests).
export function isAllowedOrigin(standin, origin) {
  if (!origin) return false;
  if (standin.allowedOrigins.includes(origin)) return true;
  return /^https?:\/\/(localhost|127\.0\.0\.1|\[::1\])(:\d{1,5})?$/.test(origin);
}

// Answers preflights and marks answers (injected faults included) for allowed page origins.
export function apiCors(standin) {
  return (req, res, next) => {
    const origin = req.headers.origin;
    if (isAllowedOrigin(standin, origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Vary', 'Origin');
      res.setHeader('Access-Control-Expose-Headers', 'Content-Type, Content-Length');
      if (req.method === 'OPTIONS') {
        res.setHeader('Access-Control-Allow-Methods', 'GET, POST, PUT, PATCH, DELETE, OPTIONS');
        res.setHeader('Access-Control-Allow-Headers', 'Authorization, Content-Type');
        res.setHeader('Access-Control-Max-Age', '600');
        res.status(204).end();
        return;
      }
    } else if (req.method === 'OPTIONS' && origin) {
      res.status(403).end();
      return;
    }
    next();
  };
}

// Object storage answers cross-origin reads and writes (the bucket's CORS rules).
export function storageCors() {
  return (req, res, next) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Expose-Headers', 'ETag, Content-Length, Content-Range, Accept-Ranges, Content-Type');
    if (req.method === 'OPTIONS') {
      res.setHeader('Access-Control-Allow-Methods', 'GET, HEAD, PUT');
      res.setHeader('Access-Control-Allow-Headers', 'Content-Type, Range, If-Range');
      res.setHeader('Access-Control-Max-Age', '600');
      res.status(204).end();
      return;
    }
    next();
  };
}
