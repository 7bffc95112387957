# Shared by scripts/test and scripts/run: configure and build into build/.
build_all() {
  if [ -f frontend/package.json ]; then
    echo "== Front end: type check and build"
    (cd frontend && npm run --silent build)
  fi
  echo "== Native build"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_AUTOMATION=ON -DTESSARO_DEV_BUILD=ON
  cmake --build build -j"$(nproc)"
}
