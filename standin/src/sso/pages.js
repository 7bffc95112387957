// The identity provider's own pages (sign-in, consent, errors), bilingual and
// self-contained: no script, no resource from anywhere else.
import { escapeHtml } from '../util.js';
import { SSO_MOUNT } from './constants.js';

const STYLE = `
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0b0a1a;color:#f5f3ff;
font-family:Inter,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif}
main{width:min(420px,calc(100vw - 40px));background:#17142e;border:1px solid #2e2a52;border-radius:16px;padding:32px}
h1{font-size:22px;margin:0 0 4px} .en{color:#a9a6c8;font-size:13px;margin:0 0 20px}
label{display:block;font-size:13px;margin:12px 0 6px;color:#d8d5e8}
input{width:100%;box-sizing:border-box;padding:10px 12px;border-radius:8px;border:1px solid #3b3666;background:#0f0d22;color:#fff;font-size:15px}
button{margin-top:18px;width:100%;padding:11px;border:0;border-radius:10px;font-size:15px;cursor:pointer;color:#fff;
background:linear-gradient(115deg,#7c3aed,#2563eb)} button.secondary{background:#2a2650}
.error{color:#fb7185;font-size:14px} ul{padding-left:20px;color:#d8d5e8} .brand{color:#c4b5fd;font-weight:600;margin-bottom:16px}`;

function page(title, body) {
  return `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1"><meta name="referrer" content="no-referrer">
<title>${escapeHtml(title)} · Quillmere</title><style>${STYLE}</style></head>
<body><main><div class="brand">Quillmere</div>${body}</main></body></html>`;
}

export function loginPage({ uid, clientName, username = '', failed = false }) {
  const action = `${SSO_MOUNT}/interaction/${encodeURIComponent(uid)}`;
  return page('登录', `<h1>登录 Quillmere</h1><p class="en">Sign in to continue to ${escapeHtml(clientName ?? 'the app')}</p>
${failed ? '<p class="error">用户名或密码不正确。 Wrong username or password.</p>' : ''}
<form method="post" action="${action}/login" autocomplete="off">
<label for="username">用户名 · Username</label><input id="username" name="username" value="${escapeHtml(username)}" required autofocus>
<label for="password">密码 · Password</label><input id="password" name="password" type="password" required>
<button type="submit">登录 · Sign in</button></form>
<form method="post" action="${action}/abort"><button class="secondary" type="submit">取消 · Cancel</button></form>`);
}

const SCOPE_TEXT = {
  openid: '确认你的身份 · Confirm who you are',
  profile: '读取昵称 · Read your nickname',
  email: '读取电子邮箱 · Read your email address',
};

export function consentPage({ uid, clientName, scopes, user }) {
  const action = `${SSO_MOUNT}/interaction/${encodeURIComponent(uid)}`;
  const who = user ? `${escapeHtml(user.nickname)}（${escapeHtml(user.username)}）` : '';
  return page('授权', `<h1>授权 ${escapeHtml(clientName ?? '')}</h1>
<p class="en">${who} · ${escapeHtml(clientName ?? 'The app')} asks for:</p>
<ul>${scopes.map((s) => `<li>${escapeHtml(SCOPE_TEXT[s] ?? s)}</li>`).join('')}</ul>
<form method="post" action="${action}/confirm"><button type="submit" autofocus>同意 · Allow</button></form>
<form method="post" action="${action}/abort"><button class="secondary" type="submit">拒绝 · Deny</button></form>
<form method="post" action="${action}/switch"><button class="secondary" type="submit">使用其他账号 · Use another account</button></form>`);
}

export function errorPage(out) {
  const rows = Object.entries(out ?? {}).map(([k, v]) => `<p><strong>${escapeHtml(k)}</strong>: ${escapeHtml(v)}</p>`).join('');
  return page('出错了', `<h1>出错了</h1><p class="en">Something went wrong</p>${rows}`);
}

export function messagePage(title, html) {
  return page(title, `<h1>${escapeHtml(title)}</h1>${html}`);
}
