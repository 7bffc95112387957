/*
 * Gives tests a temporary directory, helpers to write, read, compare and generate contents, and a
 * scope in which file permissions also bind a privileged process. The directory and the scope undo
 * their effect in their destructors. The scope changes the calling thread's capabilities, so it
 * must end on the thread that began it.
 */
#include "scratch_files.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tessaro::test_support {

ScratchDir::ScratchDir() {
  auto pattern = (std::filesystem::temp_directory_path() / "tessaro-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so path_ is taken from the string only afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Restore permissions a test took away, so everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

::testing::AssertionResult same_bytes(std::string_view got, std::string_view expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  // If one side is a prefix of the other, this stops at the shorter length: "abc" against "abcd"
  // gives 3.
  std::size_t at = 0;
  while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, expected " << expected.size()
                                       << "; first difference at offset " << at;
}

std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  // Each 64-bit draw yields eight bytes, lowest first, and the last may be cut: size 10 takes two
  // draws and uses 2 bytes of the second. The same seed gives the same bytes.
  for (std::size_t i = 0; i < size; i += 8) {
    auto v = rng();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

namespace {

constexpr std::uint32_t kOverrideBits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

bool adjust_effective(bool drop) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 uses two 32-bit halves; both capabilities are numbered below 32, so only data[0]
  // changes.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  if (drop) {
    // With neither bit in effect there is nothing to drop, and false keeps the destructor from
    // raising anything.
    if ((data[0].effective & kOverrideBits) == 0) return false;
    data[0].effective &= ~kOverrideBits;
  } else {
    // Dropping left the permitted set alone, which is why the bits can return; capset refuses
    // effective bits outside it.
    data[0].effective |= (data[0].permitted & kOverrideBits);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

WithoutPermissionOverride::WithoutPermissionOverride() { dropped_ = adjust_effective(true); }

WithoutPermissionOverride::~WithoutPermissionOverride() {
  if (dropped_) adjust_effective(false);
}

}  // namespace tessaro::test_support
