#!/usr/bin/env node
// A scripted system browser for tests of the desktop sign-in: opens the
// authorization address, follows the identity provider's redirects with a cookie
// jar, and delivers the final redirect to the program's loopback callback.
// Exit status 0 when the callback answered, 1 when the provider showed a page
// instead (printed), 2 on bad usage.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { parseArgs } from 'node:util';
import { request } from '../src/http/client.js';
import { browse, CookieJar } from '../src/scripted-browser.js';
import { defaultCaDir } from '../src/tls.js';

const usage = `Usage: browser.js [--ca FILE] [--cookies FILE] URL
  --ca FILE       the CA to trust (default: the machine's stand-in test CA)
  --cookies FILE  keep cookies in this file between runs (one browser profile)`;

let parsed;
try {
  parsed = parseArgs({ allowPositionals: true, options: { ca: { type: 'string' }, cookies: { type: 'string' }, help: { type: 'boolean' } } });
} catch (e) {
  console.error(`${e.message}\n${usage}`);
  process.exit(2);
}
const { values: args, positionals } = parsed;
if (args.help || positionals.length !== 1) {
  console.error(usage);
  process.exit(args.help ? 0 : 2);
}

const agent = new https.Agent({ ca: fs.readFileSync(args.ca ?? `${defaultCaDir()}/ca.crt`) });
const jar = new CookieJar();
if (args.cookies && fs.existsSync(args.cookies)) jar.cookies = new Map(JSON.parse(fs.readFileSync(args.cookies, 'utf8')));

const result = await browse((url, opts) => request(url, { ...opts, agent }), positionals[0], jar);
if (args.cookies) fs.writeFileSync(args.cookies, JSON.stringify([...jar.cookies]), { mode: 0o600 });
agent.destroy();

if (result.page) {
  console.error(`the provider answered ${result.page.status} instead of redirecting:\n${result.page.text()}`);
  process.exit(1);
}
// The program's listener answers one GET with a page and closes the connection.
const status = await new Promise((resolve, reject) => {
  const req = http.get(result.callback, { agent: false }, (res) => {
    res.resume();
    res.on('end', () => resolve(res.statusCode));
  });
  req.on('error', reject);
});
console.log(`callback ${result.callback.pathname} answered ${status}`);
process.exit(0);
