// The service's web application pages on the same origin: legal texts, public
// share pages and package downloads.
import express from 'express';
import { sendStorageError, serveObject } from './storage/routes.js';
import { escapeHtml } from './util.js';

const LEGAL = {
  terms: ['用户协议', 'Terms of Service'],
  privacy: ['隐私协议', 'Privacy Policy'],
  consumer: ['消费协议', 'Consumer Agreement'],
};

const STATUS_TEXT = {
  PENDING: '分享尚未生效 · This share is not active yet',
  EXPIRED: '分享已过期 · This share has expired',
  REVOKED: '分享已撤销 · This share was revoked',
  BLOCKED: '分享已被封禁 · This share was blocked',
  SOURCE_MISSING: '分享的文件已不存在 · The shared item no longer exists',
};

function page(title, body) {
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><meta name="referrer" content="no-referrer">
<title>${escapeHtml(title)} · Tessaro</title>
<style>body{font-family:Inter,"PingFang SC","Microsoft YaHei",sans-serif;max-width:640px;margin:40px auto;padding:0 20px;color:#1f1d2e}
.error{color:#be123c} button{padding:8px 16px}</style></head><body>${body}</body></html>`;
}

export function webRouter(standin) {
  const router = express.Router();
  const form = express.urlencoded({ extended: false, limit: '4kb' });

  router.get('/', (_req, res) => {
    res.type('html').send(page('Tessaro', `<h1>Tessaro</h1><p>本地替身服务 · Local stand-in service.</p>
<p><a href="/terms">用户协议</a> · <a href="/privacy">隐私协议</a> · <a href="/consumer">消费协议</a></p>`));
  });

  for (const [path, [zh, en]] of Object.entries(LEGAL)) {
    router.get(`/${path}`, (_req, res) => {
      res.type('html').send(page(zh, `<h1>${zh} · ${en}</h1><p>本页面为测试环境中的占位文本。 Placeholder text of the test environment.</p>`));
    });
  }

  router.get('/downloads/:name', async (req, res) => {
    const url = new URL(req.originalUrl, 'https://standin.invalid');
    try {
      await serveObject(standin, req, res, `downloads/${req.params.name}`, url.searchParams);
    } catch (e) {
      sendStorageError(req, res, e, standin);
    }
  });

  router.get('/shares/:token', (req, res) => sharePage(standin, req, res, req.query.code));
  router.post('/shares/:token', form, (req, res) => sharePage(standin, req, res, req.body?.code));

  router.post('/shares/:token/download', form, (req, res) => {
    const share = standin.shares.byToken(req.params.token);
    const status = share ? standin.shares.status(share) : null;
    if (!share || status !== 'ACTIVE' || !share.allowDownload || share.rootType !== 'FILE'
      || !standin.shares.checkPassword(share, req.body?.code)) {
      res.status(403).type('html').send(page('无法下载', '<p class="error">无法下载该文件。 The file cannot be downloaded.</p>'));
      return;
    }
    const node = standin.drive.nodes.get(share.nodeId);
    share.downloadCount += 1;
    const disposition = `attachment; filename*=UTF-8''${encodeURIComponent(node.name)}`;
    res.redirect(303, standin.presignRead(standin.drive.blobs.get(node.blob).key, { contentType: node.mimeType, disposition }));
  });
  return router;
}

function sharePage(standin, req, res, code) {
  res.setHeader('Cache-Control', 'no-store');
  const share = standin.shares.byToken(req.params.token);
  if (!share) {
    res.status(404).type('html').send(page('分享不存在', '<h1>分享不存在 · Share not found</h1>'));
    return;
  }
  const status = standin.shares.status(share);
  if (status !== 'ACTIVE') {
    res.status(status === 'PENDING' ? 403 : 410).type('html').send(page('分享不可用', `<h1>${escapeHtml(STATUS_TEXT[status])}</h1>`));
    return;
  }
  const action = `/shares/${encodeURIComponent(share.token)}`;
  if (share.hasPassword && !standin.shares.checkPassword(share, code)) {
    const wrong = code !== undefined;
    res.status(wrong ? 403 : 200).type('html').send(page('输入访问密码', `<h1>输入访问密码 · Access code</h1>
${wrong ? '<p class="error">访问密码不正确。 Wrong access code.</p>' : ''}
<form method="post" action="${action}"><input name="code" inputmode="numeric" maxlength="6" autocomplete="off" required>
<button type="submit">查看 · Open</button></form>`));
    return;
  }
  share.viewCount += 1;
  const node = standin.drive.nodes.get(share.nodeId);
  let body = `<h1>${escapeHtml(node.name)}</h1>`;
  if (node.type === 'FILE') {
    body += `<p>${escapeHtml(node.mimeType)} · ${node.size} bytes</p>`;
    if (share.allowDownload) {
      body += `<form method="post" action="${action}/download"><input type="hidden" name="code" value="${escapeHtml(code ?? '')}">
<button type="submit">下载 · Download</button></form>`;
    } else {
      body += '<p>仅可预览 · Preview only</p>';
    }
  } else {
    const children = standin.drive.liveChildren(node.ownerId, node.id);
    body += `<ul>${children.map((c) => `<li>${escapeHtml(c.name)}${c.type === 'FOLDER' ? '/' : ''}</li>`).join('')}</ul>`;
  }
  res.type('html').send(page(node.name, body));
}
