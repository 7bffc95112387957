// The names that running downloads of this process create, write, rename or remove: a destination, its
// partial file and record, and the program's own temporary names beside them. A download never writes to or
// renames onto a name another one holds, and a clean-up of leftovers never removes one. A name is held in its
// folder as the file system knows it (device and inode), so two spellings of one folder (a path through a
// symbolic link and the real one) hold the same names.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tessaro::transfer {

// A folder as the file system knows it.
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  auto operator<=>(const FolderId&) const = default;
};

// The folder `path` leads to; none when it cannot be looked at.
std::optional<FolderId> folder_id(const std::string& path);

// One download's claims, released together when it ends.
class ClaimedNames {
 public:
  ClaimedNames() = default;
  ClaimedNames(ClaimedNames&& other) noexcept;
  ClaimedNames& operator=(ClaimedNames&&) = delete;
  ~ClaimedNames();

  // Takes the name `name` in `folder` for this download; false when another download holds it.
  bool claim(const FolderId& folder, const std::string& name);
  void release(const FolderId& folder, const std::string& name);
  // Whether any running download holds the name.
  static bool is_claimed(const FolderId& folder, const std::string& name);

  using Key = std::tuple<std::uint64_t, std::uint64_t, std::string>;

 private:
  std::vector<Key> held_;
};

}  // namespace tessaro::transfer
