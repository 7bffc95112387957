#!/usr/bin/env bash
# Builds a benchmark driver (bench/transfer_bench.cpp) in build-bench/ and prints its path: transfer_bench, or
# with the argument "scan" transfer_bench_scan (the one with the program's dispatcher, GTK and WebKit). A
# development build: it trusts the machine's test CA, which signs the stand-in's and the bench server's
# certificates.
set -euo pipefail
cd "$(dirname "$0")/.."
target=transfer_bench
[ "${1:-}" = scan ] && target=transfer_bench_scan
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_DEV_BUILD=ON \
  -DTESSARO_BUILD_TESTS=OFF -DTESSARO_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target $target >/dev/null
echo "$PWD/build-bench/bench/$target"
