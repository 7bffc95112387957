// The names that running downloads of this process create, write, rename or remove: a destination, its
// partial file and record, and the program's own temporary names beside them. A download never writes to or
// renames onto a name another one holds, and a clean-up of leftovers never removes one.
#pragma once

#include <string>
#include <vector>

namespace tessaro::transfer {

// One download's claims, released together when it ends.
class ClaimedNames {
 public:
  ClaimedNames() = default;
  ClaimedNames(ClaimedNames&& other) noexcept;
  ClaimedNames& operator=(ClaimedNames&&) = delete;
  ~ClaimedNames();

  // Takes the name `name` in `folder` for this download; false when another download holds it.
  bool claim(const std::string& folder, const std::string& name);
  void release(const std::string& folder, const std::string& name);
  // Whether any running download holds the name.
  static bool is_claimed(const std::string& folder, const std::string& name);

 private:
  std::vector<std::string> held_;
};

}  // namespace tessaro::transfer
