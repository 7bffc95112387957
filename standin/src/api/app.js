// Health, connectivity targets, error reports, and the update service
// (check, reports, manual download page).
import { badRequest } from '../http/errors.js';
import { compareVersions, escapeHtml, nowIso } from '../util.js';

const REPORT_STAGES = ['launch', 'check', 'download', 'verify', 'install'];
const KEEP_RECORDS = 1000;

export function appRoutes(router, standin, requireUser) {
  router.get('/health', (_req, res) => {
    res.json({ status: 'ok', edition: standin.settings.edition, time: nowIso() });
  });

  router.get('/connectivity/targets', requireUser, (_req, res) => {
    res.json({ targets: standin.probeTargets(), presignExpiresIn: standin.settings.presignExpiresSec });
  });

  router.post('/telemetry/errors', (req, res) => {
    const events = req.body?.events;
    if (!Array.isArray(events) || events.length === 0 || events.length > 50
      || !events.every((e) => e && typeof e === 'object' && !Array.isArray(e) && typeof e.message === 'string')) {
      throw badRequest('VALIDATION_FAILED', ['events must be a list of 1 to 50 report records with a message']);
    }
    for (const event of events) keep(standin.records.errorReports, { receivedAt: nowIso(), event });
    res.status(202).json({ accepted: events.length });
  });

  router.get('/app/update', (req, res) => {
    const { edition, platform, current, deviceId } = req.query;
    const missing = ['edition', 'platform', 'current', 'deviceId'].filter((k) => typeof req.query[k] !== 'string' || req.query[k] === '');
    if (missing.length) throw badRequest('VALIDATION_FAILED', missing.map((k) => `${k} is required`));
    if (compareVersions(current, '0.0.0') === null) throw badRequest('VALIDATION_FAILED', ['current must be a version such as 1.2.3']);
    keep(standin.records.updateChecks, { receivedAt: nowIso(), edition, platform, current, deviceId });
    const release = standin.release;
    const offered = release
      && (!release.editions || release.editions.includes(edition))
      && (!release.platforms || release.platforms.includes(platform))
      && compareVersions(release.manifest.version, current) === 1;
    if (!offered) {
      res.status(204).end();
      return;
    }
    res.json(release.manifest);
  });

  router.post('/app/update/report', (req, res) => {
    const problems = reportProblems(req.body);
    if (problems.length) throw badRequest('VALIDATION_FAILED', problems);
    keep(standin.records.updateReports, {
      receivedAt: nowIso(),
      report: req.body,
      raw: req.rawBody ? req.rawBody.toString('utf8') : null,
    });
    res.status(202).json({ accepted: true });
  });

  // The manual download page offered when an update cannot be installed.
  router.get('/app/download', (req, res) => {
    const manifest = standin.release?.manifest;
    // The release manifest names a package per platform (or one for all).
    const url = manifest?.platforms?.[req.query.platform]?.url ?? manifest?.url;
    const link = typeof url === 'string'
      ? `<p><a href="${escapeHtml(url)}">下载 Tessaro ${escapeHtml(manifest.version)} · Download</a></p>`
      : '<p>暂无可下载的安装包。 No package is available.</p>';
    res.type('html').send(`<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>下载 Tessaro</title></head>
<body><h1>下载 Tessaro 桌面端</h1><p>${escapeHtml(String(req.query.edition ?? ''))} · ${escapeHtml(String(req.query.platform ?? ''))}</p>${link}</body></html>`);
  });
}

function keep(list, record) {
  list.push(record);
  if (list.length > KEEP_RECORDS) list.splice(0, list.length - KEEP_RECORDS);
}

function reportProblems(b) {
  if (!b || typeof b !== 'object' || Array.isArray(b)) return ['the report must be a JSON object'];
  const p = [];
  const text = (k) => typeof b[k] === 'string';
  const textOrNull = (k) => b[k] === null || typeof b[k] === 'string';
  if (!text('deviceId')) p.push('deviceId must be a text');
  if (!text('edition')) p.push('edition must be a text');
  if (!textOrNull('error')) p.push('error must be a text or null');
  if (!textOrNull('fromVersion')) p.push('fromVersion must be a text or null');
  if (!['fresh', 'upgrade'].includes(b.installMethod)) p.push('installMethod must be fresh or upgrade');
  if (typeof b.ok !== 'boolean') p.push('ok must be a boolean');
  if (!text('platform')) p.push('platform must be a text');
  if (!REPORT_STAGES.includes(b.stage)) p.push(`stage must be one of ${REPORT_STAGES.join(', ')}`);
  if (!text('targetVersion')) p.push('targetVersion must be a text');
  return p;
}
