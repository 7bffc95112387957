# Shared by scripts/test and scripts/format: the files each formatter and linter looks at.

# The C++ sources in git (generated and template files excepted).
cxx_sources() { git ls-files -- '*.cpp' '*.hpp' '*.c'; }

# Checks the layout of the C++ and front-end sources (scripts/format fixes it), then runs ESLint and clang-tidy.
# clang-tidy reads build/compile_commands.json, so this runs after the native build.
lint_all() {
  local status=0
  echo "-- clang-format"
  cxx_sources | xargs -P"$(nproc)" -n 20 clang-format --dry-run --Werror || status=1
  echo "-- prettier"
  (cd frontend && npx --no-install prettier --check --log-level warn .) || status=1
  echo "-- ESLint"
  (cd frontend && npx --no-install eslint .) || status=1
  echo "-- clang-tidy"
  run-clang-tidy -p build -j"$(nproc)" -quiet "^$PWD/src/" >build/clang-tidy.log 2>&1 || {
    grep -E -A3 'error:|warning:' build/clang-tidy.log
    status=1
  }
  return $status
}
