/*
 * Works out the app's folders from the environment and makes a folder private to the current user.
 * The data and cache lookups share one helper that prefers the XDG variable and falls back to a
 * place under the home folder; the runtime lookup has no fallback. The lookups only build paths,
 * so a caller that needs the folder on disk passes the result to ensure_private_dir.
 */
#include "framework/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace tessaro::framework {
namespace fs = std::filesystem;
namespace {

FwResult<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    // The password database is asked only when HOME is unset or empty; it may have no entry for
    // this uid, hence the second check below.
    if (auto* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
  }
  if (!home || !*home) return Error("cannot determine the home folder");
  return fs::path(home);
}

// Relative values are invalid by the XDG rules and ignored.
std::optional<fs::path> absolute_variable(const char* variable) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return fs::path(value);
  return std::nullopt;
}

FwResult<fs::path> xdg_dir(const char* variable, const char* fallback, std::string_view identifier) {
  if (auto value = absolute_variable(variable)) return *value / identifier;
  auto home = home_dir();
  if (!home.ok()) return home.release_error();
  return *home / fallback / identifier;
}

}  // namespace

FwResult<fs::path> data_dir_for(std::string_view identifier) {
  return xdg_dir("XDG_DATA_HOME", ".local/share", identifier);
}

FwResult<fs::path> cache_dir_for(std::string_view identifier) {
  return xdg_dir("XDG_CACHE_HOME", ".cache", identifier);
}

std::optional<fs::path> runtime_dir_for(std::string_view identifier) {
  auto value = absolute_variable("XDG_RUNTIME_DIR");
  if (!value) return std::nullopt;
  return *value / identifier;
}

FwStatus ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  struct stat st {};
  // lstat does not follow a symbolic link in the last component, so a link to a folder fails the
  // folder test below.
  if (::lstat(dir.c_str(), &st) != 0)
    return Error(fmt::format("cannot read {}: {}", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a folder", dir.string()));
  // Another user's folder (a shared place, a mistaken XDG value) could be read or changed by that user.
  if (st.st_uid != ::getuid())
    return Error(fmt::format("{} belongs to another user (uid {}), not to this one (uid {})", dir.string(), st.st_uid,
                             ::getuid()));
  // A new folder gets its mode from the umask, 0755 with umask 022, and is narrowed here; parents
  // keep theirs.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return Error(fmt::format("cannot make {} private: {}", dir.string(), std::strerror(errno)));
  return {};
}

}  // namespace tessaro::framework
