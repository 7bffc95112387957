// The realtime channel: Socket.IO at /api/realtime, namespace "/files".
// A connection must carry a valid access token in its handshake auth {token};
// it is told "auth:expired" (and dropped) when that token runs out or is expired by a hook.
import { Server } from 'socket.io';
import { isAllowedOrigin } from './http/cors.js';

export const REALTIME_PATH = '/api/realtime';
const MAX_TIMER_MS = 2 ** 31 - 1;

export function attachRealtime(standin, server) {
  const io = new Server(server, {
    path: REALTIME_PATH,
    serveClient: false,
    cors: {
      // Programs send no Origin; pages must come from an allowed origin.
      origin: (origin, cb) => cb(null, origin === undefined || isAllowedOrigin(standin, origin)),
    },
  });
  const files = io.of('/files');

  files.use(async (socket, next) => {
    const entry = logConnect(standin, socket);
    if (standin.settings.realtimeRefuse) {
      entry.status = 'refused';
      next(new Error(standin.settings.realtimeRefuse));
      return;
    }
    try {
      const auth = await standin.tokens.verifyAccess(socket.handshake.auth?.token);
      const user = standin.users.get(auth.userId);
      if (!user || user.disabled) throw new Error('no user');
      socket.data = auth;
      entry.userId = auth.userId;
      entry.status = 'accepted';
      next();
    } catch {
      entry.status = 'unauthorized';
      next(new Error('unauthorized'));
    }
  });

  files.on('connection', (socket) => {
    const { userId, sessionId, expiresAt } = socket.data;
    socket.join(`user:${userId}`);
    socket.join(`session:${sessionId}`);
    const timer = setTimeout(() => expire(socket), Math.min(Math.max(0, expiresAt - Date.now()), MAX_TIMER_MS));
    socket.on('disconnect', () => clearTimeout(timer));
  });

  function expire(socket) {
    socket.emit('auth:expired', { reason: 'token_expired' });
    // Let the event reach the client before the server ends the connection.
    setTimeout(() => socket.disconnect(true), 50);
  }

  const socketsOf = (userId) => [...files.sockets.values()].filter((s) => !userId || s.data.userId === userId);

  return {
    io,
    emit(userId, event, payload) {
      const targets = socketsOf(userId);
      for (const s of targets) s.emit(event, payload);
      return targets.length;
    },
    expireSessions(sessionIds) {
      const ids = new Set(sessionIds);
      const targets = [...files.sockets.values()].filter((s) => ids.has(s.data.sessionId));
      for (const s of targets) expire(s);
      return targets.length;
    },
    disconnectSessions(sessionIds) {
      const ids = new Set(sessionIds);
      const targets = [...files.sockets.values()].filter((s) => ids.has(s.data.sessionId));
      for (const s of targets) s.disconnect(true);
      return targets.length;
    },
    disconnect(userId) {
      const targets = socketsOf(userId);
      for (const s of targets) s.disconnect(true);
      return targets.length;
    },
    connections() {
      return [...files.sockets.values()].map((s) => ({ id: s.id, userId: s.data.userId, sessionId: s.data.sessionId, transport: s.conn.transport.name }));
    },
    close() {
      return new Promise((resolve) => io.close(() => resolve()));
    },
  };
}

function logConnect(standin, socket) {
  const entry = {
    seq: standin.requestLog.nextSeq(),
    at: new Date().toISOString(),
    method: 'CONNECT',
    path: `${REALTIME_PATH}/files`,
    query: {},
    kind: 'realtime',
    status: null,
    durationMs: 0,
    bytesOut: 0,
    completed: true,
    headers: { origin: socket.handshake.headers.origin ?? null },
    userId: null,
    body: undefined,
    fault: null,
  };
  standin.requestLog.add(entry);
  return entry;
}
