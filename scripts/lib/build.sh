# Shared by scripts/test and scripts/run: configure and build into build/.
# The native build also type-checks and builds the front end (npm run build in frontend/) when its sources
# changed, before packing frontend/dist into the program (src/context/CMakeLists.txt).
build_all() {
  echo "== Native build (with the front end)"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_AUTOMATION=ON -DTESSARO_DEV_BUILD=ON
  cmake --build build -j"$(nproc)"
}
