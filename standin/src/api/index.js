// The service API under /v1.
import express from 'express';
import { apiErrorHandler, forbidden, notFound, unauthorized } from '../http/errors.js';
import { recordJsonBody } from '../http/traffic.js';
import { appRoutes } from './app.js';
import { authRoutes } from './auth.js';
import { fileRoutes } from './files.js';
import { shareRoutes } from './shares.js';
import { uploadRoutes } from './uploads.js';

export function apiRouter(standin) {
  const router = express.Router();
  router.use(express.json({ limit: '1mb', strict: false, verify: recordJsonBody }));

  // The round-trip probe address only has to answer quickly.
  router.all('/__connectivity_probe__', (_req, res) => {
    res.setHeader('Cache-Control', 'no-store');
    res.status(204).end();
  });

  const requireUser = authenticate(standin);
  appRoutes(router, standin, requireUser);
  authRoutes(router, standin, requireUser);
  fileRoutes(router, standin, requireUser);
  shareRoutes(router, standin, requireUser);
  uploadRoutes(router, standin, requireUser);

  router.use((req, _res, next) => next(notFound('NOT_FOUND', `没有这个接口：${req.method} ${req.path}`)));
  router.use(apiErrorHandler);
  return router;
}

// Bearer access token -> req.user.
function authenticate(standin) {
  return async (req, _res, next) => {
    const header = req.headers.authorization ?? '';
    const m = /^Bearer (\S+)$/.exec(header);
    if (!m) throw unauthorized();
    const { userId, sessionId } = await standin.tokens.verifyAccess(m[1]);
    const user = standin.users.get(userId);
    if (!user) throw unauthorized('SESSION_ENDED', '登录会话已结束');
    if (user.disabled) throw forbidden('ACCOUNT_DISABLED', '账号已被禁用，请联系管理员。');
    req.user = user;
    req.sessionId = sessionId;
    next();
  };
}
