#!/usr/bin/env node
// Starts the stand-in service and keeps it running until interrupted.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { DEFAULT_PORT, startStandin } from '../src/standin.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const usage = `Usage: standin [options]
  --port N            port on 127.0.0.1 and ::1 (default ${DEFAULT_PORT}; 0 picks a free port)
  --addresses FILE    where to write the addresses JSON (default standin/.run/addresses.json)
  --sign-in MODE      auto (default: the test user consents without a person) or interactive
  --ca-dir DIR        folder of the machine's test CA (default \${XDG_DATA_HOME:-~/.local/share}/tessaro-standin)
  --data-dir DIR      folder for object bytes (default: a fresh private temporary folder)
  --allow-origin O    another page origin allowed to call the API (repeatable)
  --help`;

let args;
try {
  ({ values: args } = parseArgs({
    options: {
      port: { type: 'string' },
      addresses: { type: 'string' },
      'sign-in': { type: 'string' },
      'ca-dir': { type: 'string' },
      'data-dir': { type: 'string' },
      'allow-origin': { type: 'string', multiple: true },
      help: { type: 'boolean' },
    },
  }));
} catch (e) {
  console.error(`${e.message}\n${usage}`);
  process.exit(2);
}
if (args.help) {
  console.log(usage);
  process.exit(0);
}
const port = args.port === undefined ? DEFAULT_PORT : Number(args.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`invalid --port ${args.port}\n${usage}`);
  process.exit(2);
}
const signIn = args['sign-in'] ?? 'auto';
if (!['auto', 'interactive'].includes(signIn)) {
  console.error(`invalid --sign-in ${signIn}\n${usage}`);
  process.exit(2);
}
const addressesFile = path.resolve(args.addresses ?? path.join(here, '..', '.run', 'addresses.json'));

let running;
try {
  running = await startStandin({
    port,
    signIn,
    addressesFile,
    caDir: args['ca-dir'],
    dataDir: args['data-dir'],
    allowedOrigins: args['allow-origin'] ?? [],
  });
} catch (e) {
  console.error(`stand-in failed to start: ${e.code === 'EADDRINUSE' ? `port ${port} is in use` : e.message}`);
  process.exit(1);
}

const a = running.addresses;
const demo = a.users.find((u) => u.username === 'demo');
console.log(`Tessaro stand-in service is running (pid ${process.pid}).
  origin         ${a.origin}
  API base       ${a.apiBase}
  issuer         ${a.issuer}
  discovery      ${a.discoveryUrl}
  realtime       ${a.realtimeUrl} path ${a.realtimePath} namespace ${a.realtimeNamespace}
  test CA        ${a.caFile}
  addresses      ${addressesFile}
  sign-in mode   ${a.signIn}${a.signIn === 'interactive' ? `
  demo sign-in   user "${demo.username}", password "${demo.password}"` : ' (the test user consents automatically)'}`);

let stopping = false;
const stop = async () => {
  if (stopping) return;
  stopping = true;
  await running.close();
  process.exit(0);
};
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
