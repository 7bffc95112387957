#!/usr/bin/env bash
# Creates the machine's test CA for the stand-in service, once.
# The development build trusts this one certificate; the stand-in signs its
# loopback server certificate with it at every start.
# Usage: make-ca.sh [DIR]   (default: ${XDG_DATA_HOME:-~/.local/share}/tessaro-standin)
# Idempotent: does nothing when a valid CA pair already exists.
set -euo pipefail

dir="${1:-${XDG_DATA_HOME:-$HOME/.local/share}/tessaro-standin}"
crt="$dir/ca.crt"
key="$dir/ca.key"

umask 077
mkdir -p "$dir"
chmod 700 "$dir"

# Parallel starts (tests) must not create two different CAs.
exec 9>"$dir/.lock"
flock 9

valid_pair() {
  [ -s "$crt" ] && [ -s "$key" ] || return 1
  # Still valid for at least 30 days, and the key belongs to the certificate.
  openssl x509 -in "$crt" -noout -checkend 2592000 >/dev/null 2>&1 || return 1
  [ "$(openssl x509 -in "$crt" -noout -pubkey 2>/dev/null)" = "$(openssl pkey -in "$key" -pubout 2>/dev/null)" ]
}

if valid_pair; then
  chmod 600 "$key"
  chmod 644 "$crt"
  echo "$crt"
  exit 0
fi

tmp="$(mktemp -d "$dir/.new.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

openssl req -x509 -new -nodes \
  -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 \
  -keyout "$tmp/ca.key" -out "$tmp/ca.crt" \
  -days 3650 -sha256 \
  -subj "/O=Tessaro development/CN=Tessaro stand-in test CA ($(uname -n))" \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" >/dev/null 2>&1

chmod 600 "$tmp/ca.key"
chmod 644 "$tmp/ca.crt"
# Key first, so a reader never sees a new certificate with the old key.
mv -f "$tmp/ca.key" "$key"
mv -f "$tmp/ca.crt" "$crt"
echo "$crt"
