// A scripted browser for the identity provider: keeps cookies, follows redirects,
// submits the provider's self-submitting forms, and stops at the program's
// loopback callback. Used by the tests and by bin/browser.js.

// Cookies as a browser keeps them for one host: by name and path, sent on paths below.
export class CookieJar {
  constructor() {
    this.cookies = new Map();
  }

  store(setCookie) {
    for (const line of [].concat(setCookie ?? [])) {
      const [pair, ...attrs] = line.split(';').map((s) => s.trim());
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      let path = '/';
      let expired = false;
      for (const a of attrs) {
        const [k, v] = a.split('=');
        if (k.toLowerCase() === 'path') path = v;
        if (k.toLowerCase() === 'expires' && Date.parse(v) <= Date.now()) expired = true;
        if (k.toLowerCase() === 'max-age' && Number(v) <= 0) expired = true;
      }
      const key = `${name}\u0000${path}`;
      if (expired) this.cookies.delete(key);
      else this.cookies.set(key, { name, value, path });
    }
  }

  header(url) {
    const { pathname } = new URL(url);
    const fits = [...this.cookies.values()]
      .filter((c) => pathname === c.path || pathname.startsWith(c.path.endsWith('/') ? c.path : `${c.path}/`))
      .sort((a, b) => b.path.length - a.path.length);
    return fits.map((c) => `${c.name}=${c.value}`).join('; ');
  }
}

// A scripted browser: follows redirects with cookies until one leaves for the
// program's loopback callback (answered with that address, never requested),
// or a page is shown (answered with the page).
export async function browse(request, url, jar, { method = 'GET', form } = {}) {
  let next = { url, method, form };
  for (let hop = 0; hop < 20; hop++) {
    const headers = { cookie: jar.header(next.url) };
    let body;
    if (next.form) {
      body = new URLSearchParams(next.form).toString();
      headers['content-type'] = 'application/x-www-form-urlencoded';
    }
    const res = await request(next.url, { method: next.method, headers, body });
    jar.store(res.headers['set-cookie']);
    if (res.status >= 300 && res.status < 400 && res.headers.location) {
      const target = new URL(res.headers.location, next.url).href;
      if (target.startsWith('http://127.0.0.1:')) return { callback: new URL(target) };
      next = { url: target, method: 'GET' };
      continue;
    }
    const autoPost = res.status === 200 ? autoSubmittedForm(res.text(), next.url) : null;
    if (autoPost) {
      next = autoPost;
      continue;
    }
    return { page: res };
  }
  throw new Error('too many redirects');
}

// A page whose script submits its only form at once (the provider ends an earlier
// session that way when another account signs in): submit it as a browser would.
function autoSubmittedForm(html, baseUrl) {
  if (!/document\.forms\[0\]\.submit\(\)/.test(html)) return null;
  const form = /<form method="post" action="([^"]+)">/.exec(html);
  if (!form) return null;
  const fields = {};
  for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)"\/?>/g)) fields[m[1]] = m[2];
  return { url: new URL(form[1], baseUrl).href, method: 'POST', form: fields };
}
