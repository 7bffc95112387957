// The asset scope: local files the page may load by address (asset:// and the loopback media route).
// Entries are literal paths, only ever added, for the life of the process. Safe from any thread.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "framework/error.hpp"

namespace tessaro::framework {

class AssetScope {
 public:
  // Admits exactly this path. Fails for a path that cannot name a file: empty, relative, or holding a NUL.
  FwStatus allow_file(std::string_view path);
  bool allows(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> files_;
};

}  // namespace tessaro::framework
