// Files for tests: scratch folders, small files read and written whole, byte comparisons, and a guard that
// takes away root's power to ignore file permissions for the current thread (tests run as root on CI machines).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tessaro::test_support {

// A fresh folder under the system temporary folder, removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// Byte-for-byte equality that reports sizes and the first difference instead of dumping the bytes.
::testing::AssertionResult same_bytes(std::string_view got, std::string_view expected);

// Deterministic pseudo-random bytes.
std::string pattern_bytes(std::size_t size, unsigned seed = 1);

// While alive, the calling thread's effective capabilities lack CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH,
// so a mode-000 folder is unreadable even for root. A no-op for other users.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride();
  ~WithoutPermissionOverride();
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  bool dropped_ = false;
};

}  // namespace tessaro::test_support
