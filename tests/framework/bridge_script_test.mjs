// The bridge script (src/framework/bridge.js) in a page of its own: a JavaScript context whose fetch is held
// by the test, so what goes out and when is seen call by call.
//   node --test tests/framework/bridge_script_test.mjs
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const SOURCE = readFileSync(new URL('../../src/framework/bridge.js', import.meta.url), 'utf8');
const LIMIT = 128; // calls of one command in flight

// A page with the bridge; `sent` lists every fetch made, each with its own answer functions.
function page() {
  const sent = [];
  const context = vm.createContext({});
  const window = vm.runInContext('this', context);
  Object.assign(window, {
    window,
    top: window,
    location: { origin: 'tessaro://localhost' },
    addEventListener() {}, // the page's own events (pagehide) never fire here
    Headers,
    fetch(url, init) {
      return new Promise((resolve, reject) => {
        const command = decodeURIComponent(url.slice('ipc://localhost/'.length));
        sent.push({
          command,
          body: init.body,
          answer: (value) => resolve(new Response(JSON.stringify(value), { headers: { 'Content-Type': 'application/json' } })),
          fail: () => reject(new TypeError('Load failed')),
        });
      });
    },
  });
  const config = { origin: 'tessaro://localhost', global: '__TESSARO__', ipc: 'ipc://localhost/', key: 'k', media: '' };
  vm.runInContext(`(function (config) {\n${SOURCE}\n})(${JSON.stringify(config)});`, context);
  return { bridge: window.__TESSARO__, sent, context };
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

test('calls of one command beyond the limit wait, and go out in call order as earlier ones are answered', async () => {
  const { bridge, sent } = page();
  const answers = [];
  for (let i = 0; i < 300; i++) bridge.invoke('register_upload_task', { taskId: `t${i}` }).then((v) => answers.push(v));
  await settled();
  assert.equal(sent.length, LIMIT);

  // Another command is not held back by the first one's queue.
  const other = bridge.invoke('device_id');
  await settled();
  assert.equal(sent.length, LIMIT + 1);
  assert.equal(sent.at(-1).command, 'device_id');
  sent.at(-1).answer('device');
  assert.equal(await other, 'device');

  // One answer frees one slot: the next call in order goes out.
  sent[0].answer(0);
  await settled();
  assert.equal(sent.length, LIMIT + 2);
  assert.deepEqual(JSON.parse(sent.at(-1).body), { taskId: `t${LIMIT}` });

  // Answering everything that is out, again and again, sends every call exactly once, in order.
  for (let answered = 1; answered < sent.length; answered++) {
    const call = sent[answered];
    if (call.command === 'register_upload_task') call.answer(Number(JSON.parse(call.body).taskId.slice(1)));
    await settled();
  }
  const order = sent.filter((c) => c.command === 'register_upload_task').map((c) => JSON.parse(c.body).taskId);
  assert.deepEqual(order, Array.from({ length: 300 }, (_, i) => `t${i}`));
  assert.deepEqual(
    answers.sort((a, b) => a - b),
    Array.from({ length: 300 }, (_, i) => i),
  );
});

test('a call that fails to reach the program frees its slot too', async () => {
  const { bridge, sent } = page();
  const outcomes = [];
  for (let i = 0; i <= LIMIT; i++) bridge.invoke('hash_file', { i }).then(() => outcomes.push('ok'), (e) => outcomes.push(e));
  await settled();
  assert.equal(sent.length, LIMIT);
  sent[0].fail();
  await settled();
  assert.equal(outcomes[0], 'command hash_file could not reach the program: Load failed');
  assert.equal(sent.length, LIMIT + 1);
  assert.deepEqual(JSON.parse(sent.at(-1).body), { i: LIMIT });
});

test('a waiting call sends its bytes as they were when it was made', async () => {
  const { bridge, sent, context } = page();
  for (let i = 0; i < LIMIT; i++) bridge.invoke('put_object_bytes', vm.runInContext('new Uint8Array([0])', context));
  const buffer = vm.runInContext('new Uint8Array([1, 2, 3])', context);
  bridge.invoke('put_object_bytes', buffer);
  buffer.fill(9); // the caller reuses its buffer once invoke has returned
  sent[0].answer(null);
  await settled();
  assert.deepEqual([...new Uint8Array(sent.at(-1).body)], [1, 2, 3]);
});
