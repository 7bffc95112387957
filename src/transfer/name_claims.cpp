#include "transfer/name_claims.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

namespace tessaro::transfer {
namespace {

std::mutex& claims_mutex() {
  static std::mutex instance;
  return instance;
}

std::set<std::string>& all_claims() {
  static std::set<std::string> instance;
  return instance;
}

// One spelling per name: "a/./b" and "/cwd/a/b" are the same file.
std::string key_of(const std::string& folder, const std::string& name) {
  std::error_code error;
  auto absolute = std::filesystem::absolute(folder, error);
  auto path = error ? std::filesystem::path(folder) : absolute.lexically_normal();
  return (path / name).lexically_normal().string();
}

}  // namespace

ClaimedNames::ClaimedNames(ClaimedNames&& other) noexcept : held_(std::exchange(other.held_, {})) {}

ClaimedNames::~ClaimedNames() {
  std::lock_guard lock(claims_mutex());
  for (const auto& key : held_) all_claims().erase(key);
}

bool ClaimedNames::claim(const std::string& folder, const std::string& name) {
  auto key = key_of(folder, name);
  std::lock_guard lock(claims_mutex());
  if (!all_claims().insert(key).second) return false;
  held_.push_back(std::move(key));
  return true;
}

void ClaimedNames::release(const std::string& folder, const std::string& name) {
  auto key = key_of(folder, name);
  std::lock_guard lock(claims_mutex());
  auto it = std::find(held_.begin(), held_.end(), key);
  if (it == held_.end()) return;
  held_.erase(it);
  all_claims().erase(key);
}

bool ClaimedNames::is_claimed(const std::string& folder, const std::string& name) {
  auto key = key_of(folder, name);
  std::lock_guard lock(claims_mutex());
  return all_claims().contains(key);
}

}  // namespace tessaro::transfer
