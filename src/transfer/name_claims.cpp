/*
 * Keeps one process-wide set of held names, keyed by device, inode and name, behind one mutex.
 * Each ClaimedNames also lists the keys it added itself, so its release and destructor free only
 * those.
 */
#include "transfer/name_claims.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

namespace tessaro::transfer {
namespace {

std::mutex& claims_mutex() {
  static std::mutex instance;
  return instance;
}

// Use the returned set only with claims_mutex held.
std::set<ClaimedNames::Key>& all_claims() {
  static std::set<ClaimedNames::Key> instance;
  return instance;
}

ClaimedNames::Key key_of(const FolderId& folder, const std::string& name) {
  return {folder.device, folder.inode, name};
}

}  // namespace

std::optional<FolderId> folder_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The keys stay in the shared set and only change owner; the emptied source then frees nothing
// when it is destroyed.
ClaimedNames::ClaimedNames(ClaimedNames&& other) noexcept : held_(std::exchange(other.held_, {})) {}

ClaimedNames::~ClaimedNames() {
  std::lock_guard lock(claims_mutex());
  for (const auto& key : held_) all_claims().erase(key);
}

bool ClaimedNames::claim(const FolderId& folder, const std::string& name) {
  auto key = key_of(folder, name);
  std::lock_guard lock(claims_mutex());
  // Test and take are one step under the lock. A name this same object already holds is refused
  // too.
  if (!all_claims().insert(key).second) return false;
  held_.push_back(std::move(key));
  return true;
}

void ClaimedNames::release(const FolderId& folder, const std::string& name) {
  auto key = key_of(folder, name);
  std::lock_guard lock(claims_mutex());
  auto it = std::find(held_.begin(), held_.end(), key);
  // A name held by another object, or by none, is left alone.
  if (it == held_.end()) return;
  held_.erase(it);
  all_claims().erase(key);
}

bool ClaimedNames::is_claimed(const FolderId& folder, const std::string& name) {
  std::lock_guard lock(claims_mutex());
  return all_claims().contains(key_of(folder, name));
}

}  // namespace tessaro::transfer
