// Assembles the stand-in: one HTTPS origin on loopback (127.0.0.1 and ::1) serving
// the service API, object storage, the identity provider, the realtime channel,
// the web pages and the test hooks.
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import express from 'express';
import { apiRouter } from './api/index.js';
import { hooksRouter } from './hooks.js';
import { apiCors, storageCors } from './http/cors.js';
import { FaultBook, faultMiddleware } from './http/faults.js';
import { RequestLog, trafficMiddleware } from './http/traffic.js';
import { attachRealtime, REALTIME_PATH } from './realtime.js';
import { DESKTOP_CLIENT_ID, DISCOVERY_PATH, SSO_MOUNT } from './sso/constants.js';
import { createIdentityProvider } from './sso/provider.js';
import { ObjectStore } from './storage/objects.js';
import { BUCKET, Presigner } from './storage/presign.js';
import { PROBE_SINK_PREFIX, storageRouter } from './storage/routes.js';
import { Drive } from './store/drive.js';
import { Shares } from './store/shares.js';
import { Tokens } from './store/tokens.js';
import { Uploads } from './store/uploads.js';
import { DEFAULT_QUOTA_BYTES, Users } from './store/users.js';
import { ensureCa, issueServerCertificate } from './tls.js';
import { nowIso, randomToken } from './util.js';
import { webRouter } from './web.js';

export const DEFAULT_PORT = 47443;
const MiB = 1024 * 1024;

export function defaultSettings() {
  return {
    edition: 'cn',
    accessTokenTtlSec: 3600,
    refreshTokenTtlSec: 30 * 24 * 3600,
    presignExpiresSec: 3600,
    partSizeBytes: 8 * MiB,
    maxParts: 10000,
    uploadSessionTtlSec: 24 * 3600,
    previewLeaseTtlSec: 600,
    signIn: 'auto',
    autoUser: 'test',
    autoDecision: 'approve',
    realtimeRefuse: null,
  };
}

// The accounts every run starts with. "demo" is for a person using scripts/run.
const SEED_USERS = [
  { username: 'test', nickname: '测试用户' },
  { username: 'test2', nickname: '第二测试用户' },
  { username: 'demo', nickname: '演示用户' },
];

/**
 * Starts the stand-in. Options:
 *   port (47443; 0 picks a free one), caDir, dataDir (default: a fresh private temp folder,
 *   removed on close), addressesFile (written when given), signIn ('auto' | 'interactive'),
 *   allowedOrigins (extra page origins allowed to call the API), log (function for notes).
 * Answers {addresses, standin, close()}.
 */
export async function startStandin(options = {}) {
  const { caFile, caKeyFile } = ensureCa(options.caDir);
  const tls = issueServerCertificate({ caFile, caKeyFile });
  const ownDataDir = !options.dataDir;
  const dataDir = options.dataDir ?? fs.mkdtempSync(path.join(os.tmpdir(), 'tessaro-standin-data-'));
  fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });

  const standin = {
    settings: { ...defaultSettings(), ...(options.signIn ? { signIn: options.signIn } : {}) },
    hooksKey: randomToken(24),
    allowedOrigins: ['tessaro://localhost', ...(options.allowedOrigins ?? [])],
    requestLog: new RequestLog(),
    faults: new FaultBook(),
    hungRequests: new Set(),
    records: { errorReports: [], updateChecks: [], updateReports: [] },
    release: null,
    objects: new ObjectStore(dataDir),
    log: options.log ?? ((msg) => process.stderr.write(`[standin] ${msg}\n`)),
  };
  standin.users = new Users();
  standin.tokens = new Tokens(standin.settings);
  standin.drive = new Drive(standin);
  standin.shares = new Shares(standin);
  standin.uploads = new Uploads(standin);
  standin.seedPasswords = {};

  const app = express();
  app.disable('x-powered-by');
  app.set('etag', false);
  app.set('query parser', 'simple');
  app.use(trafficMiddleware(standin));
  // CORS before the faults, so that a page also reads an injected failure.
  app.use('/v1', apiCors(standin));
  app.use('/s3', storageCors());
  app.use(faultMiddleware(standin));
  app.use('/__standin__', hooksRouter(standin));
  app.use('/v1', apiRouter(standin));
  app.use('/s3', storageRouter(standin));

  const server = https.createServer({ key: tls.key, cert: tls.cert, requestTimeout: 0, keepAliveTimeout: 65_000 }, app);
  const { port, v6Server } = await listenLoopback(server, options.port ?? DEFAULT_PORT);
  const origin = `https://localhost:${port}`;
  standin.origin = origin;
  standin.presigner = new Presigner(origin);

  const sso = await createIdentityProvider(standin, origin);
  standin.sso = sso;
  app.use(SSO_MOUNT, sso.router);
  app.use(SSO_MOUNT, sso.callback);
  app.use(webRouter(standin));
  app.use((req, res) => res.status(404).type('text/plain').send(`Not found: ${req.path}\n`));
  standin.realtime = attachRealtime(standin, server);

  standin.changed = (userId, kind, extra = {}) => {
    standin.realtime.emit(userId, 'files:changed', { kind, ...extra, at: nowIso() });
  };
  standin.presignRead = (key, { contentType = null, disposition = null } = {}) => {
    const params = {};
    if (contentType) params['response-content-type'] = contentType;
    if (disposition) params['response-content-disposition'] = disposition;
    return standin.presigner.sign('GET', key, standin.settings.presignExpiresSec, { params });
  };
  standin.probeTargets = () => {
    const ttl = standin.settings.presignExpiresSec;
    const target = (id) => ({
      id,
      rttUrl: standin.presigner.sign('GET', 'probe/ping', ttl),
      downloadUrl: standin.presigner.sign('GET', 'probe/blob', ttl),
      uploadUrl: standin.presigner.sign('PUT', `${PROBE_SINK_PREFIX}${id}-${randomToken(6)}`, ttl),
    });
    return [target('upload'), target('download')];
  };
  // Stores a small file directly (seeding and hooks), going through the same content store.
  standin.storeFile = async (user, parentId, name, bytes, mimeType) => {
    const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
    if (!standin.drive.blob(sha256, bytes.length)) {
      await standin.objects.putBytes(`blobs/${sha256}`, bytes, mimeType);
      standin.drive.addBlob(sha256, `blobs/${sha256}`, bytes.length);
    }
    const node = standin.drive.createFile(user, parentId, name, { size: bytes.length, mimeType, sha256 });
    standin.changed(user.id, 'files', { nodeIds: [node.id], parentId: node.parentId });
    return node;
  };
  standin.reset = async () => {
    standin.faults.clear();
    standin.requestLog.clear();
    standin.realtime.disconnect(null);
    standin.tokens.clear();
    standin.shares.clear();
    standin.uploads.clear();
    standin.drive.clear();
    await standin.objects.clear();
    standin.records.errorReports.length = 0;
    standin.records.updateChecks.length = 0;
    standin.records.updateReports.length = 0;
    standin.release = null;
    Object.assign(standin.settings, defaultSettings(), options.signIn ? { signIn: options.signIn } : {});
    await seed(standin);
  };

  standin.users.clear();
  for (const u of SEED_USERS) standin.seedPasswords[u.username] = standin.users.create(u).password;
  await seed(standin);

  const expiryTimer = setInterval(() => {
    standin.uploads.expireStale().catch((e) => standin.log(`upload expiry failed: ${e}`));
  }, 30_000);
  expiryTimer.unref();

  const addresses = {
    origin,
    apiBase: `${origin}/v1`,
    issuer: origin,
    discoveryUrl: `${origin}${DISCOVERY_PATH}`,
    clientId: DESKTOP_CLIENT_ID,
    realtimeUrl: origin,
    realtimePath: REALTIME_PATH,
    realtimeNamespace: '/files',
    storageBase: `${origin}/s3/${BUCKET}`,
    webBase: origin,
    probeUrl: `${origin}/v1/__connectivity_probe__`,
    hooksBase: `${origin}/__standin__`,
    hooksKey: standin.hooksKey,
    caFile,
    port,
    ipv6: Boolean(v6Server),
    pid: process.pid,
    signIn: standin.settings.signIn,
    users: SEED_USERS.map(({ username }) => {
      const u = standin.users.byName(username);
      return { id: u.id, username, nickname: u.nickname, password: standin.seedPasswords[username] };
    }),
  };
  if (options.addressesFile) writeAddresses(options.addressesFile, addresses);

  let closed = false;
  return {
    addresses,
    standin,
    async close() {
      if (closed) return;
      closed = true;
      clearInterval(expiryTimer);
      for (const res of standin.hungRequests) res.destroy();
      await standin.realtime.close().catch(() => {});
      v6Server?.close();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(() => resolve()));
      if (ownDataDir) await fsp.rm(dataDir, { recursive: true, force: true });
      if (options.addressesFile) removeOwnAddresses(options.addressesFile, addresses);
    },
  };
}

// The small fixed objects (probe targets) and the demo account's starting content.
async function seed(standin) {
  await standin.objects.putBytes('probe/ping', Buffer.from('.'), 'text/plain');
  await standin.objects.putBytes('probe/blob', crypto.randomBytes(MiB), 'application/octet-stream');
  const demo = standin.users.byName('demo');
  for (const u of standin.users.all()) {
    const seedUser = SEED_USERS.find((s) => s.username === u.username);
    if (seedUser) {
      Object.assign(u, { nickname: seedUser.nickname, email: `${u.username}@example.test`, quotaBytes: DEFAULT_QUOTA_BYTES, disabled: false });
    } else {
      standin.users.byId.delete(u.id);
      standin.users.byUsername.delete(u.username);
    }
  }
  const docs = standin.drive.createFolder(demo, null, '文档');
  standin.drive.createFolder(demo, null, '照片');
  standin.drive.createFolder(demo, null, '共享资料', { protectedRole: 'system' });
  await standin.storeFile(demo, docs.id, '欢迎使用 Tessaro.txt',
    Buffer.from('欢迎使用 Tessaro 桌面端。\nWelcome to Tessaro desktop.\n'), 'text/plain');
}

// Listens on 127.0.0.1 and, with the same port, on ::1 (when the machine has IPv6),
// so "localhost" works whichever address a client picks. Port 0 picks a free port.
async function listenLoopback(server, wantedPort) {
  for (let attempt = 0; ; attempt++) {
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(wantedPort, '127.0.0.1', () => {
        server.off('error', reject);
        resolve();
      });
    });
    const { port } = server.address();
    const v6Server = net.createServer((socket) => server.emit('connection', socket));
    const v6 = await new Promise((resolve) => {
      v6Server.once('error', (e) => resolve(e));
      v6Server.listen(port, '::1', () => resolve(null));
    });
    if (v6 === null) return { port, v6Server };
    if (v6.code === 'EADDRNOTAVAIL' || v6.code === 'EAFNOSUPPORT') return { port, v6Server: null };
    // ::1 taken on a port picked for us: try another one.
    await new Promise((resolve) => server.close(resolve));
    if (wantedPort !== 0 || attempt >= 5) throw v6;
  }
}

// Another stand-in may have taken the file over since: leave its addresses alone.
function removeOwnAddresses(file, addresses) {
  try {
    const current = JSON.parse(fs.readFileSync(file, 'utf8'));
    if (current.pid === addresses.pid && current.port === addresses.port) fs.rmSync(file, { force: true });
  } catch {
    // Gone or unreadable: nothing of ours to remove.
  }
}

function writeAddresses(file, addresses) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, `${JSON.stringify(addresses, null, 2)}\n`, { mode: 0o600 });
  fs.renameSync(tmp, file);
}
