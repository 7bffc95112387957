// The desktop bridge, the page's global named by config.global (window.__TESSARO__). Native injects it at
// document start into the app origin's top frame of the main window, wrapped as
// (function (config) { ... })(config) with config = { origin, global, ipc, key, media }. The front end detects the desktop program by its presence.
'use strict';
if (window.top !== window || window.location.origin !== config.origin) return;
if (Object.prototype.hasOwnProperty.call(window, config.global)) return;

// Captured before any page script runs, so later changes to these globals do not reach the bridge.
const fetchNative = window.fetch.bind(window);
const HeadersNative = window.Headers;
const parseJson = JSON.parse;
const stringifyJson = JSON.stringify;
const encode = encodeURIComponent;
const Uint8ArrayNative = Uint8Array;
const PromiseNative = Promise;

const listeners = new Map(); // listener id -> { event, handler }
let nextListenerId = 1;

function isBytes(value) {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
}

function describe(error) {
  return error && error.message ? error.message : String(error);
}

// Calls of one command beyond this many in flight wait in the bridge, in call order, and go out as earlier ones
// are answered. A page that starts thousands of calls at once (the records of a large folder's files) then holds
// a small queued entry per call, instead of a request each in the web process (its load, its IPC, its share of
// the page's main thread while the call is made) and on the program's main thread. Calls of different commands
// never wait for each other, so a call that waits long (a download, a dialog) holds back only its own kind.
const MAX_IN_FLIGHT_PER_COMMAND = 128;
const lanes = new Map(); // command -> { active, waiting: [start functions], head }

function send(command, body, headers) {
  return fetchNative(config.ipc + encode(command), { method: 'POST', body, headers, cache: 'no-store' });
}

// Sends at once while the command has room, else when a slot of its kind frees.
function sendInTurn(command, body, headers) {
  let lane = lanes.get(command);
  if (!lane) {
    lane = { active: 0, waiting: [], head: 0 };
    lanes.set(command, lane);
  }
  const release = () => {
    const next = lane.head < lane.waiting.length ? lane.waiting[lane.head++] : null;
    if (lane.head > 1024 && lane.head * 2 > lane.waiting.length) {
      lane.waiting = lane.waiting.slice(lane.head);
      lane.head = 0;
    }
    if (next) next(); // the slot passes on
    else if (--lane.active === 0) lanes.delete(command);
  };
  const start = () => {
    const response = send(command, body, headers);
    response.then(release, release);
    return response;
  };
  if (lane.active < MAX_IN_FLIGHT_PER_COMMAND) {
    lane.active += 1;
    return start();
  }
  // The bytes as they are now: the caller may reuse its buffer once invoke has returned.
  if (isBytes(body)) body = copyBytes(body);
  return new PromiseNative((resolve) => lane.waiting.push(() => resolve(start())));
}

function copyBytes(value) {
  const view =
    value instanceof ArrayBuffer ? new Uint8ArrayNative(value) : new Uint8ArrayNative(value.buffer, value.byteOffset, value.byteLength);
  return view.slice();
}

// Resolves with the JSON answer (null for none) or an ArrayBuffer for raw bytes; rejects with a text.
async function invoke(command, args, options) {
  if (typeof command !== 'string' || command === '') throw 'invoke: the command name must be a non-empty string';
  const headers = new HeadersNative(options && options.headers ? options.headers : undefined);
  let body;
  if (isBytes(args)) {
    body = args;
    headers.set('Content-Type', 'application/octet-stream');
  } else {
    body = stringifyJson(args === undefined ? {} : args);
    headers.set('Content-Type', 'application/json');
  }
  headers.set('Tessaro-Invoke-Key', config.key);
  let response;
  try {
    response = await sendInTurn(command, body, headers);
  } catch (error) {
    throw `command ${command} could not reach the program: ${describe(error)}`;
  }
  const type = response.headers.get('Content-Type') || '';
  if (response.ok) {
    if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
    const text = await response.text();
    return text === '' ? null : parseJson(text);
  }
  const text = await response.text();
  let reason;
  try {
    reason = parseJson(text);
  } catch {
    reason = text;
  }
  throw typeof reason === 'string' ? reason : stringifyJson(reason);
}

// Once the document is being unloaded, its listeners end without a call: the program forgets every listener of
// the page when the next document starts, and a call sent now would be cut off by the navigation.
let unloading = false;
window.addEventListener('pagehide', () => {
  unloading = true;
});

function unlisten(event, id) {
  if (!listeners.delete(id) || unloading) return;
  invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
}

// Resolves with the function that removes the listener. The handler gets { event, id, payload }.
function listen(event, handler) {
  if (typeof event !== 'string' || event === '' || typeof handler !== 'function')
    return Promise.reject('listen: an event name and a handler function are required');
  const id = nextListenerId++;
  listeners.set(id, { event, handler });
  return invoke('plugin:event|listen', { event, handler: id }).then(
    () => () => unlisten(event, id),
    (error) => {
      listeners.delete(id);
      throw error;
    },
  );
}

// Called by native, on the main thread, with the event name and its JSON-encoded payload.
function deliver(event, payloadJson) {
  const payload = parseJson(payloadJson);
  for (const [id, listener] of Array.from(listeners)) {
    if (listener.event !== event) continue;
    try {
      listener.handler({ event, id, payload });
    } catch (error) {
      setTimeout(() => {
        throw error;
      });
    }
  }
}

// The address under which an admitted local file loads (images and media: the loopback media route).
function convertFileSrc(path, protocol = 'asset') {
  const encoded = encode(path);
  return protocol === 'asset' ? `${config.media}file/${encoded}` : `${protocol}://localhost/${encoded}`;
}

// The media route's address of an embedded video or audio asset ("/assets/hero.mp4"): the web view's
// player cannot read the app scheme itself.
function mediaSrc(assetPath) {
  const path = String(assetPath);
  const absolute = path.startsWith('/') ? path : `/${path}`;
  return `${config.media}asset${absolute.split('/').map(encode).join('/')}`;
}

const bridge = { invoke, listen, convertFileSrc, mediaSrc };
Object.defineProperty(bridge, '__deliver', { value: deliver, enumerable: false });
Object.defineProperty(window, config.global, {
  value: Object.freeze(bridge),
  enumerable: false,
  configurable: false,
  writable: false,
});
