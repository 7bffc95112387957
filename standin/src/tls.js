// The machine's test CA and the loopback server certificate signed with it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const makeCaScript = path.join(here, '..', 'scripts', 'make-ca.sh');

export function defaultCaDir() {
  const dataHome = process.env.XDG_DATA_HOME || path.join(os.homedir(), '.local', 'share');
  return path.join(dataHome, 'tessaro-standin');
}

// Creates the CA when it is missing (make-ca.sh is idempotent and locks
// against parallel starts), then returns its file paths.
export function ensureCa(caDir = defaultCaDir()) {
  execFileSync('bash', [makeCaScript, caDir], { stdio: ['ignore', 'ignore', 'inherit'] });
  return { caFile: path.join(caDir, 'ca.crt'), caKeyFile: path.join(caDir, 'ca.key') };
}

// A fresh key and certificate for localhost, 127.0.0.1 and ::1, valid for
// 30 days, written to a private folder that is removed right after reading.
export function issueServerCertificate({ caFile, caKeyFile }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaro-standin-tls-'));
  try {
    const keyFile = path.join(dir, 'server.key');
    const certFile = path.join(dir, 'server.crt');
    execFileSync('openssl', [
      'req', '-x509', '-new', '-nodes',
      '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-keyout', keyFile, '-out', certFile,
      '-CA', caFile, '-CAkey', caKeyFile,
      '-days', '30', '-sha256',
      '-subj', '/O=Tessaro development/CN=localhost',
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1',
      '-addext', 'basicConstraints=critical,CA:FALSE',
      '-addext', 'keyUsage=critical,digitalSignature',
      '-addext', 'extendedKeyUsage=serverAuth',
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    return {
      key: fs.readFileSync(keyFile),
      cert: fs.readFileSync(certFile),
      ca: fs.readFileSync(caFile),
    };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
