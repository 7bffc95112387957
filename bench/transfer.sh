#!/usr/bin/env bash
# Transfer benchmarks, run by hand (not by scripts/test). Each measurement runs our command bodies and a
# standard tool on the same data in the same run and prints ratios:
#   - part PUTs of 8, 16 and 64 MiB at concurrency 1, 4 and 8 against curl, to a local nginx sink over https;
#   - a 1 GiB download from the same nginx against curl -o (and curl -o followed by sync --data, since a download
#     of ours ends only once its data is on disk), to a folder on tmpfs and one on disk (DOWNLOAD_TO), and a
#     resume after a cut (server byte counts);
#   - hash_file on 1 GiB against openssl dgst -sha256 and sha256sum;
#   - a scan of 100,000 files in 1,000 folders (scan_upload_paths through the dispatcher, its answer as the page
#     gets it) against find -printf.
# Usage: bench/transfer.sh [put|download|hash|scan ...]   (default: all)
# RUNS=N runs of each measurement (default 5; medians are reported). To weigh a change of the client, build
# the driver before and after it and give both: DRIVER=old DRIVER_B=new bench/transfer.sh put download
# (the two alternate with curl in the same runs; nothing is built then). The scan runs SCAN_DRIVER (default: the
# transfer_bench_scan build_driver.sh makes), the driver with the program's dispatcher and so GTK and WebKit.
# Needs: nginx-light, curl, openssl (scripts/setup installs them) and the machine's test CA.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECTIONS=("$@")
[ ${#SECTIONS[@]} -eq 0 ] && SECTIONS=(put download hash scan)
RUNS=${RUNS:-5}
MiB=$((1024 * 1024))

# ---- the driver (development build: it trusts the test CA, which signs the bench server's cert) ----
DRIVER=${DRIVER:-$(bash bench/build_driver.sh)}
DRIVER_B=${DRIVER_B:-}
SCAN_DRIVER=${SCAN_DRIVER:-}
if [[ " ${SECTIONS[*]} " == *" scan "* ]] && [ -z "$SCAN_DRIVER" ]; then SCAN_DRIVER=$(bash bench/build_driver.sh scan); fi

WORK=$(mktemp -d /var/tmp/tessaro-bench-XXXXXX)
SINK=$(mktemp -d /dev/shm/tessaro-bench-sink-XXXXXX)
# The download's destinations: DOWNLOAD_TO="tmpfs disk" (default: both, in that order); tmpfs is /dev/shm.
DOWNLOAD_TO=${DOWNLOAD_TO:-tmpfs disk}
DEST_TMPFS=$(mktemp -d /dev/shm/tessaro-bench-dest-XXXXXX)
NGINX_PID=""
cleanup() {
  if [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null; then kill "$NGINX_PID"; fi
  rm -rf "$WORK" "$SINK" "$DEST_TMPFS"
}
trap cleanup EXIT

CA_DIR=${XDG_DATA_HOME:-$HOME/.local/share}/tessaro-standin
[ -f "$CA_DIR/ca.key" ] || bash standin/scripts/make-ca.sh >/dev/null
CA=$CA_DIR/ca.crt

# ---- nginx on loopback with a certificate from the test CA ----
openssl req -new -newkey rsa:2048 -nodes -keyout "$WORK/server.key" -subj "/CN=127.0.0.1" -out "$WORK/server.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$WORK/san.ext"
openssl x509 -req -in "$WORK/server.csr" -CA "$CA" -CAkey "$CA_DIR/ca.key" -CAcreateserial -CAserial "$WORK/ca.srl" \
  -days 2 -sha256 -extfile "$WORK/san.ext" -out "$WORK/server.crt" 2>/dev/null
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/files" "$WORK/nginx" "$SINK/tmp"
# Workers run as the invoking user (as root nginx would switch to an account that cannot read $WORK).
cat >"$WORK/nginx/nginx.conf" <<CONF
$([ "$(id -u)" -eq 0 ] && echo "user root root;")
worker_processes 4;
error_log $WORK/nginx/error.log warn;
pid $WORK/nginx/nginx.pid;
events { worker_connections 1024; }
http {
  log_format bench '\$request_method \$uri \$status \$body_bytes_sent \$request_length';
  access_log $WORK/nginx/access.log bench;
  client_body_temp_path $SINK/tmp;
  proxy_temp_path $WORK/nginx; fastcgi_temp_path $WORK/nginx; uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
  sendfile on;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $WORK/server.crt;
    ssl_certificate_key $WORK/server.key;
    location /files/ { alias $WORK/files/; }
    location /slow/ { alias $WORK/files/; limit_rate 100m; }
    # The part sink: the whole body is received (into tmpfs) before the answer, with an ETag like storage.
    location /sink/ {
      root $SINK;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
      add_header ETag '"bench"' always;
    }
  }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
NGINX_PID=$(cat "$WORK/nginx/nginx.pid")
BASE=https://127.0.0.1:$PORT

# measure LABEL CMD... -> appends "label wall user sys maxrss_kb" to $WORK/results
measure() {
  local label=$1
  shift
  /usr/bin/time -f '%e %U %S %M %w' -o "$WORK/time.out" "$@" >"$WORK/cmd.out" 2>"$WORK/cmd.err" || {
    echo "FAILED: $label" >&2
    cat "$WORK/cmd.err" >&2
    return 1
  }
  echo "$label $(cat "$WORK/time.out")" >>"$WORK/results"
}

# median LABEL -> "wall cpu maxrss waits" (waits: voluntary context switches): the median of each over the label's runs (the machine is shared: a
# median shrugs off the odd run that lost its cores to a neighbour, where a mean would not)
median() {
  # NOTE: n starts at 0 explicitly: an unset awk variable used as an index is "", not 0, and the first run
  # would then be left out of the sort (and a missing 0th value taken as 0 in its place).
  awk -v l="$1" 'BEGIN { n = 0 } $1 == l { w[n] = $2; c[n] = $3 + $4; m[n] = $5; v[n] = $6; n++ }
    function med(a,   i, j, t) {
      for (i = 1; i < n; i++) for (j = i; j > 0 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[int(n / 2)] : (a[n / 2 - 1] + a[n / 2]) / 2
    }
    END { printf "%.3f %.3f %d %d\n", med(w), med(c), med(m), med(v) }' "$WORK/results"
}

# ratio LINE_OURS LINE_THEIRS BYTES -> prints throughput, CPU and memory ratios
report() {
  local name=$1 ours=$2 theirs=$3 bytes=$4
  read -r ow oc om ov <<<"$ours"
  read -r tw tc tm tv <<<"$theirs"
  awk -v n="$name" -v b="$bytes" -v ow="$ow" -v oc="$oc" -v om="$om" -v ov="$ov" -v tw="$tw" -v tc="$tc" -v tm="$tm" -v tv="$tv" 'BEGIN {
    printf "%-28s ours %7.1f MiB/s cpu %6.2fs rss %7.1f MiB waits %6d | ref %7.1f MiB/s cpu %6.2fs rss %7.1f MiB waits %6d | throughput x%.2f cpu x%.2f rss x%.2f\n",
      n, b / ow / 1048576, oc, om / 1024, ov, b / tw / 1048576, tc, tm / 1024, tv, tw / ow, (tc > 0 ? oc / tc : 0), om / tm }'
}

bench_put() {
  echo "== Part PUTs: 512 MiB per run, to nginx over https (ours: put_part; ref: curl --parallel)"
  local total=$((512 * MiB))
  head -c $total /dev/urandom >"$WORK/source.bin"
  for part_mib in 8 16 64; do
    local part=$((part_mib * MiB))
    rm -rf "$WORK/parts" && mkdir "$WORK/parts"
    (cd "$WORK/parts" && split -b $part -d -a 4 "$WORK/source.bin" p.)
    for conc in 1 4 8; do
      local curl_args=(-sS --cacert "$CA" -H 'Expect:' --parallel --parallel-max $conc)
      local n=0
      for f in "$WORK"/parts/p.*; do
        n=$((n + 1))
        curl_args+=(-T "$f" "$BASE/sink/part?partNumber=$n" -o /dev/null)
      done
      local label="put-${part_mib}m-c${conc}"
      for _ in $(seq "$RUNS"); do
        measure "$label-ours" "$DRIVER" put "$WORK/source.bin" "$BASE/sink/part" $part $conc
        measure "$label-curl" curl "${curl_args[@]}"
        [ -z "$DRIVER_B" ] || measure "$label-b" "$DRIVER_B" put "$WORK/source.bin" "$BASE/sink/part" $part $conc
      done
      report "$label" "$(median "$label-ours")" "$(median "$label-curl")" $total
      [ -z "$DRIVER_B" ] || report "$label (B)" "$(median "$label-b")" "$(median "$label-curl")" $total
    done
  done
}

bench_download() {
  echo "== Download of 1 GiB from nginx over https (ours: download_file; ref: curl -o)"
  local size=$((1024 * MiB))
  head -c $size /dev/urandom >"$WORK/files/big.bin"
  head -c $((128 * MiB)) "$WORK/files/big.bin" >"$WORK/files/small.bin"
  cat "$WORK/files/big.bin" >/dev/null
  # Both destinations, ours and curl's, go to each folder in turn: on tmpfs a sync costs nothing, so what is
  # measured there is the programs' own work (CPU, wake-ups); on disk a download that ends synced is bounded by
  # the disk's write speed, hence the second reference there, curl followed by a sync.
  local where dir
  for where in $DOWNLOAD_TO; do
    case $where in
      tmpfs) dir=$DEST_TMPFS ;;
      disk) dir=$WORK ;;
      *) echo "DOWNLOAD_TO: tmpfs or disk, not $where" >&2 && return 1 ;;
    esac
    echo "-- destination on $where ($dir: $(df --output=fstype "$dir" | tail -1)); $(load)"
    for _ in $(seq "$RUNS"); do
      rm -f "$dir/down.bin" "$dir/down.bin.part"
      measure "download-$where-ours" "$DRIVER" download "$BASE/files/big.bin" "$dir/down.bin"
      rm -f "$dir/down.bin"
      measure "download-$where-curl" curl -sS --cacert "$CA" -o "$dir/down.bin" "$BASE/files/big.bin"
      rm -f "$dir/down.bin"
      # The same, until the file is on disk: a download of ours ends "ok" only once its data is synced.
      measure "download-$where-curl-sync" sh -c 'curl -sS --cacert "$1" -o "$2" "$3" && sync --data "$2"' sh "$CA" \
        "$dir/down.bin" "$BASE/files/big.bin"
      rm -f "$dir/down.bin" "$dir/down-small.bin"
      measure "download-$where-small-ours" "$DRIVER" download "$BASE/files/small.bin" "$dir/down-small.bin"
      rm -f "$dir/down-small.bin"
      if [ -n "$DRIVER_B" ]; then
        rm -f "$dir/down.bin" "$dir/down.bin.part"
        measure "download-$where-b" "$DRIVER_B" download "$BASE/files/big.bin" "$dir/down.bin"
        rm -f "$dir/down.bin"
      fi
    done
    report "download-1g $where" "$(median "download-$where-ours")" "$(median "download-$where-curl")" $size
    [ -z "$DRIVER_B" ] || report "download-1g $where (B)" "$(median "download-$where-b")" "$(median "download-$where-curl")" $size
    report "download-1g $where vs curl+sync" "$(median "download-$where-ours")" "$(median "download-$where-curl-sync")" $size
    [ -z "$DRIVER_B" ] || report "download-1g $where (B) vs curl+sync" "$(median "download-$where-b")" \
      "$(median "download-$where-curl-sync")" $size
    read -r _ _ small_rss _ <<<"$(median "download-$where-small-ours")"
    read -r _ _ big_rss _ <<<"$(median "download-$where-ours")"
    echo "memory ($where): peak RSS $((small_rss / 1024)) MiB for 128 MiB, $((big_rss / 1024)) MiB for 1 GiB"
  done

  echo "== Resume after a cut (nginx rate-limited to 100 MiB/s, driver killed past half)"
  rm -f "$WORK/cut.bin" "$WORK/cut.bin.part"
  "$DRIVER" download "$BASE/slow/big.bin" "$WORK/cut.bin" >/dev/null 2>&1 &
  local pid=$!
  while [ "$(stat -c %s "$WORK/cut.bin.part" 2>/dev/null || echo 0)" -lt $((size / 2)) ]; do sleep 0.02; done
  kill -9 $pid
  wait $pid 2>/dev/null || true
  local kept
  kept=$(stat -c %s "$WORK/cut.bin.part")
  : >"$WORK/nginx/access.log.mark"
  local lines_before
  lines_before=$(wc -l <"$WORK/nginx/access.log")
  "$DRIVER" download "$BASE/files/big.bin" "$WORK/cut.bin" >/dev/null
  local sent
  sent=$(tail -n +$((lines_before + 1)) "$WORK/nginx/access.log" | awk '$2 == "/files/big.bin" { s += $4 } END { print s + 0 }')
  local want have
  want=$(sha256sum "$WORK/files/big.bin" | cut -d' ' -f1)
  have=$(sha256sum "$WORK/cut.bin" | cut -d' ' -f1)
  echo "partial kept $kept bytes; resume sent $sent bytes (remainder $((size - kept))); sha256 $([ "$want" = "$have" ] && echo identical || echo DIFFERENT)"
}

bench_hash() {
  echo "== hash_file on 1 GiB (page cache warm) against openssl dgst -sha256 and sha256sum"
  local size=$((1024 * MiB))
  [ -f "$WORK/files/big.bin" ] || head -c $size /dev/urandom >"$WORK/files/big.bin"
  cat "$WORK/files/big.bin" >/dev/null
  for _ in $(seq "$RUNS"); do
    measure hash-ours "$DRIVER" hash "$WORK/files/big.bin"
    measure hash-openssl openssl dgst -sha256 "$WORK/files/big.bin"
    measure hash-sha256sum sha256sum "$WORK/files/big.bin"
  done
  report "hash vs openssl" "$(median hash-ours)" "$(median hash-openssl)" $size
  report "hash vs sha256sum" "$(median hash-ours)" "$(median hash-sha256sum)" $size
}

bench_scan() {
  echo "== Scan of 100,000 files in 1,000 folders against find -printf"
  local tree=$WORK/tree/root
  mkdir -p "$tree"
  python3 - "$tree" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    folder = os.path.join(root, f"d{d:03}")
    os.mkdir(folder)
    for f in range(100):
        open(os.path.join(folder, f"f{f:02}.txt"), "w").close()
PY
  find "$tree" >/dev/null
  # Each driver process times the one answer it gives (stdout: bytes, seconds), the first of its process as a
  # user's first scan is; these alternate with find, so both sides of each ratio share the machine's load.
  answer_time() { echo "$1 $(awk '{ print $2 }' "$WORK/cmd.out") 0 0 0 0" >>"$WORK/results"; }
  for _ in $(seq "$RUNS"); do
    measure scan-ours "$SCAN_DRIVER" scan "$tree"
    answer_time scan-answer
    measure scan-find find "$tree" -printf '%s %p\n'
    BENCH_JSON_DOCUMENT=1 measure scan-ours-document "$SCAN_DRIVER" scan "$tree"
    answer_time scan-answer-document
    BENCH_SCAN_ONLY=1 measure scan-ours-walk "$SCAN_DRIVER" scan "$tree"
    answer_time scan-answer-walk
    measure scan-find find "$tree" -printf '%s %p\n'
  done
  read -r ow oc om _ <<<"$(median scan-ours)"
  read -r dw _ _ _ <<<"$(median scan-ours-document)"
  read -r fw fc fm _ <<<"$(median scan-find)"
  read -r ip _ _ _ <<<"$(median scan-answer)"
  read -r dp _ _ _ <<<"$(median scan-answer-document)"
  read -r sp _ _ _ <<<"$(median scan-answer-walk)"
  # The same answers repeated in one process (memory the allocator kept from the answer before reused).
  local warm
  warm=$(BENCH_REPEAT=$RUNS "$SCAN_DRIVER" scan "$tree" 2>&1 >/dev/null | awk '{ print $(NF - 2) }')
  awk -v ow="$ow" -v dw="$dw" -v fw="$fw" -v om="$om" -v fm="$fm" -v ip="$ip" -v dp="$dp" -v sp="$sp" -v wp="$warm" 'BEGIN {
    printf "scan_upload_paths through the dispatcher, the answer as the page gets it, in process: %.3fs: x%.2f of find (%.3fs, whole process)\n", ip, ip / fw, fw
    printf "  the walk collected into entries and answered through the JSON document: %.3fs (x%.2f); the walk alone: %.3fs (x%.2f)\n", dp, dp / fw, sp, sp / fw
    printf "  repeated in one process: %.3fs (x%.2f)\n", wp, wp / fw
    printf "  whole driver processes (start-up of the driver with GTK and WebKit linked included): dispatcher %.3fs (x%.2f, rss %.1f MiB), document %.3fs (x%.2f); find rss %.1f MiB\n", ow, ow / fw, om / 1024, dw, dw / fw, fm / 1024 }'
}

load() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) cores"; }
echo "runs per measurement: $RUNS (medians); cores allowed: $(awk '/Cpus_allowed_list/ { print $2 }' /proc/self/status); $(load)"
for section in "${SECTIONS[@]}"; do
  "bench_$section"
  echo "after $section: $(load)"
done
