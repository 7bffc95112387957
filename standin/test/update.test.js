// The update service (check, reports, download page), error reports and health.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startTestStandin } from './helpers.js';

let s;
before(async () => { s = await startTestStandin(); });
after(() => s.close());

const check = (current, { edition = 'cn', platform = 'linux-x86_64' } = {}) =>
  s.api(`/app/update?edition=${edition}&platform=${platform}&current=${current}&deviceId=2f1c7d3e-6a1b-4c59-9d51-0c7a4f3e9b12`);

describe('update check', () => {
  test('answers 204 without a release, the configured manifest for an older version, 204 for the same or newer', async () => {
    assert.equal((await check('0.4.0')).status, 204);

    const pkg = Buffer.from('#!/bin/sh\necho new\n');
    const uploaded = (await s.hooks('/downloads/tessaro-0.5.0.bin', {
      method: 'PUT', body: pkg, headers: { 'content-type': 'application/octet-stream' },
    })).json();
    const manifest = {
      version: '0.5.0',
      notes: '修复若干问题',
      pub_date: '2026-11-20T08:00:00Z',
      mandatory: true,
      platforms: {
        'linux-x86_64': { url: uploaded.url, signature: 'untrusted comment: signature from minisign secret key\nRWQ...\n' },
      },
    };
    const put = await s.hooks('/update', { method: 'PUT', json: { manifest, platforms: ['linux-x86_64'] } });
    assert.equal(put.status, 200);

    const offered = await check('0.4.0');
    assert.equal(offered.status, 200);
    assert.deepEqual(offered.json(), manifest);
    const download = await s.request(offered.json().platforms['linux-x86_64'].url);
    assert.ok(download.body.equals(pkg));

    for (const current of ['0.5.0', '0.10.0', '1.0.0']) assert.equal((await check(current)).status, 204, current);
    assert.equal((await check('0.4.0', { platform: 'darwin-x86_64' })).status, 204);
    assert.equal((await check('0.5.0-beta.1')).status, 200);

    const records = (await s.hooks('/update')).json();
    assert.ok(records.checks.some((c) => c.current === '0.4.0' && c.deviceId.length === 36 && c.platform === 'linux-x86_64'));
  });

  test('a check without its parameters is refused', async () => {
    const res = await s.api('/app/update?edition=cn&platform=linux-x86_64');
    assert.equal(res.status, 400);
    assert.equal(res.json().code, 'VALIDATION_FAILED');
    assert.equal((await check('latest')).status, 400);
  });

  test('reports are kept as sent (key order included); malformed reports are refused', async () => {
    const raw = '{"deviceId":"d","edition":"cn","error":null,"fromVersion":null,"installMethod":"fresh","ok":true,"platform":"linux-x86_64","stage":"launch","targetVersion":"0.4.0"}';
    const res = await s.api('/app/update/report', { method: 'POST', body: raw, headers: { 'content-type': 'application/json' } });
    assert.equal(res.status, 202);
    const { reports } = (await s.hooks('/update')).json();
    assert.equal(reports.at(-1).raw, raw);
    assert.equal(reports.at(-1).report.stage, 'launch');

    const bad = await s.api('/app/update/report', { method: 'POST', json: { stage: 'nope', ok: 'yes' } });
    assert.equal(bad.status, 400);
    assert.ok(bad.json().message.includes('stage must be one of launch, check, download, verify, install'));
  });

  test('the manual download page links the offered package', async () => {
    const page = await s.api('/app/download?edition=cn&platform=linux-x86_64');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /text\/html/);
    assert.match(page.text(), /tessaro-0\.5\.0\.bin/);
  });
});

describe('error reports and health', () => {
  test('error reports are accepted in batches and readable through the hooks', async () => {
    const events = [{ at: new Date().toISOString(), edition: 'cn', message: 'TypeError: x', signature: '3772q3', source: 'window', count: 1 }];
    const res = await s.api('/telemetry/errors', { method: 'POST', json: { events } });
    assert.equal(res.status, 202);
    const { reports } = (await s.hooks('/telemetry')).json();
    assert.deepEqual(reports.at(-1).event, events[0]);
    assert.equal((await s.api('/telemetry/errors', { method: 'POST', json: { events: [] } })).status, 400);
  });

  test('health names the edition without a token and follows the setting', async () => {
    assert.equal((await s.api('/health')).json().edition, 'cn');
    await s.hooks('/settings', { method: 'PATCH', json: { edition: 'global' } });
    assert.equal((await s.api('/health')).json().edition, 'global');
    await s.hooks('/settings', { method: 'PATCH', json: { edition: 'cn' } });
  });
});
