// Authentication: the desktop sign-in hand-off, token renewal, the current user, sign-out.
import { badRequest, unauthorized } from '../http/errors.js';
import { publicUser } from '../store/users.js';

export function authRoutes(router, standin, requireUser) {
  // The desktop program hands over the identity provider's tokens; the service
  // checks them and answers its own token set.
  router.post('/auth/oidc/desktop', async (req, res) => {
    const { accessToken, idToken } = req.body ?? {};
    const user = await standin.sso.verifyHandoff(accessToken, idToken);
    const tokens = await standin.tokens.issue(user);
    res.json({ accessToken: tokens.accessToken, refreshToken: tokens.refreshToken, user: publicUser(user) });
  });

  router.post('/auth/refresh', async (req, res) => {
    const refreshToken = req.body?.refreshToken;
    if (typeof refreshToken !== 'string') throw badRequest('VALIDATION_FAILED', ['refreshToken must be a text']);
    const { userId, tokens } = await standin.tokens.refresh(refreshToken);
    const user = standin.users.get(userId);
    if (!user) throw unauthorized('REFRESH_INVALID', '刷新凭证无效');
    res.json({ accessToken: tokens.accessToken, refreshToken: tokens.refreshToken });
  });

  router.get('/auth/me', requireUser, (req, res) => {
    res.json(publicUser(req.user));
  });

  // Ends the session of the given refresh token (and its realtime connections);
  // an unknown token is not an error.
  router.post('/auth/logout', (req, res) => {
    const sessionId = standin.tokens.logout(req.body?.refreshToken);
    if (sessionId) standin.realtime.disconnectSessions([sessionId]);
    res.status(204).end();
  });
}
