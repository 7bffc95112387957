#!/usr/bin/env bash
# Builds the benchmark driver (bench/transfer_bench.cpp) in build-bench/ and prints its path. A development
# build: it trusts the machine's test CA, which signs the stand-in's and the bench server's certificates.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_DEV_BUILD=ON \
  -DTESSARO_BUILD_TESTS=OFF -DTESSARO_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target transfer_bench >/dev/null
echo "$PWD/build-bench/bench/transfer_bench"
