#include "app/app_data.hpp"

#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace tessaro::app {
namespace fs = std::filesystem;

Result<fs::path> app_data_dir(std::string_view identifier) {
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/')
    return fs::path(data_home) / identifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (!home || !*home) return AppError::io("unable to determine the home folder for the app data folder");
  return fs::path(home) / ".local" / "share" / identifier;
}

Status create_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return AppError::io(ec, fmt::format("create {}", dir.string()));
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return AppError::io(std::error_code(errno, std::generic_category()), "stat");
  if (!S_ISDIR(st.st_mode)) return AppError::io(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid == getuid() && (st.st_mode & 0777) != 0700 && chmod(dir.c_str(), 0700) != 0)
    return AppError::io(std::error_code(errno, std::generic_category()), "chmod");
  return {};
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();  // no entropy: nothing is safe
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

Result<std::string> ensure_device_id(LocalIndex& index) {
  if (auto stored = TRY(index.get_meta("device_id"))) return *stored;
  auto id = new_uuid_v4();
  TRY(index.set_meta("device_id", id));
  return id;
}

}  // namespace tessaro::app
