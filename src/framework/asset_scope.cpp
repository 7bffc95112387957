/*
 * Keeps a mutex-guarded set of literal paths and answers by exact match: nothing is normalised, so
 * "/a/../b" and "/b" are different entries.
 */
#include "framework/asset_scope.hpp"

#include <fmt/format.h>

namespace tessaro::framework {

FwStatus AssetScope::allow_file(std::string_view path) {
  if (path.empty()) return Error("the asset scope cannot admit an empty path");
  if (path.find('\0') != std::string_view::npos) return Error("the asset scope cannot admit a path with a NUL byte");
  if (path.front() != '/') return Error(fmt::format("the asset scope admits absolute paths only: {}", path));
  std::lock_guard lock(mutex_);
  // Admitting a path a second time changes nothing and still succeeds.
  files_.emplace(path);
  return {};
}

bool AssetScope::allows(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return files_.find(path) != files_.end();
}

}  // namespace tessaro::framework
