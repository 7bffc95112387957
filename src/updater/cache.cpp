/*
 * Keeps one downloaded package and its metadata in a folder, and the skipped version and failure
 * count in the index. A download starts with begin_package_download, which makes the folder, and
 * start_cache_file, which opens a fresh file; commit_update_cache then moves the file into place
 * and writes the metadata last. The readers answer none or zero for missing or malformed content,
 * so a damaged cache looks like an empty one. Writers hand failures to the caller, except that
 * clearing the cache logs them and storing the failure count drops them.
 */
#include "updater/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "log/log.hpp"

namespace tessaro::updater {
namespace fs = std::filesystem;

fs::path update_cache_dir(const fs::path& app_data_dir) { return app_data_dir / "update-cache"; }

std::optional<CachedMeta> parse_cached_meta(std::string_view text) {
  // Duplicate keys are refused: the parser callback sees every key of the top-level object.
  std::set<std::string> seen;
  bool duplicate = false;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 is the top-level object, so a key repeated inside a nested value passes. The parsed
    // value could not show a repeat, since it holds each key once.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      duplicate = true;
    // False would make the parser discard the element.
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), callback);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_boolean()) return std::nullopt;
    return CachedMeta{value[0].get<std::string>(), value[1].get<bool>()};
  }
  if (!value.is_object()) return std::nullopt;
  auto version = value.find("version");
  auto mandatory = value.find("mandatory");
  // The types are checked before get, which throws on a mismatch and stands outside the try block.
  if (version == value.end() || mandatory == value.end() || !version->is_string() || !mandatory->is_boolean())
    return std::nullopt;
  return CachedMeta{version->get<std::string>(), mandatory->get<bool>()};
}

namespace {

AppError errno_error(std::string_view what, const fs::path& path) {
  return AppError::io(std::error_code(errno, std::generic_category()), std::string(what) + " " + path.string());
}

// Writes the whole buffer to the descriptor, then syncs it.
Status write_and_sync(int fd, const fs::path& file, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    auto n = ::write(fd, p, size);
    if (n < 0) {
      // A signal came before any byte was taken, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno_error("write", file);
    }
    // write may take less than asked: if it takes 4 of 10 bytes, the next round offers the
    // remaining 6.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return errno_error("sync", file);
  return {};
}

// Makes a rename in the folder last through a crash. Failures are ignored, because the file
// already stands under its new name.
void sync_folder(const fs::path& dir) {
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

std::optional<std::string> read_small_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets failbit on `ss`, not on `in`, so it reads as an empty text and not as none.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

Status replace_file(const fs::path& file, std::string_view bytes) {
  // The temporary file sits in the same folder because rename cannot cross file systems. For
  // meta.json the pattern is ".meta.json-XXXXXX"; mkostemp writes the real name into `tmpl`.
  std::string tmpl = (file.parent_path() / ("." + file.filename().string() + "-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errno_error("create", file);
  const fs::path temp(tmpl);
  auto written = write_and_sync(fd, temp, bytes);
  // The descriptor is closed whatever happened before, but an earlier write error is the one kept.
  if (::close(fd) != 0 && written.ok()) written = errno_error("close", temp);
  if (written.ok() && ::rename(temp.c_str(), file.c_str()) != 0) written = errno_error("rename", file);
  if (!written.ok()) {
    ::unlink(temp.c_str());
    return written;
  }
  sync_folder(file.parent_path());
  return {};
}

std::optional<CachedMeta> read_cached_meta(const fs::path& dir) {
  auto text = read_small_file(dir / "meta.json");
  if (!text) return std::nullopt;
  return parse_cached_meta(*text);
}

std::optional<fs::path> cached_package(const fs::path& dir) {
  auto file = dir / "package.bin";
  std::error_code ec;
  // A failing file_size returns the largest value, not 0, so `ec` has to be checked after it.
  if (!fs::is_regular_file(file, ec) || fs::file_size(file, ec) == 0 || ec) return std::nullopt;
  return file;
}

void clear_update_cache(const fs::path& dir) {
  std::error_code ec;
  // remove_all treats a missing folder as success, hence the separate look. `ec` stays clear when
  // the folder is missing and is set when the look itself failed.
  if (!fs::exists(dir, ec)) {
    log::warn(log::target::updater, "清理更新包缓存失败",
              {{"error", ec ? ec.message() : "No such file or directory: " + dir.string()}});
    return;
  }
  fs::remove_all(dir, ec);
  if (ec) log::warn(log::target::updater, "清理更新包缓存失败", {{"error", ec.message()}});
}

Result<fs::path> begin_package_download(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is no error, so the chmod below also resets the mode of one made earlier.
  fs::create_directories(dir, ec);
  if (ec) return AppError::io(ec, "create " + dir.string());
  // NOTE: the cache holds code that will be installed; keep it private to the user.
  if (::chmod(dir.c_str(), 0700) != 0) return errno_error("chmod", dir);
  return dir / "package.bin.part";
}

namespace {

// Removes whatever is at `path` without following a link: a folder goes with its contents.
Status remove_entry(const fs::path& path) {
  struct stat st {};
  // Nothing at the path counts as removed. lstat describes the entry itself, so a link to a folder
  // takes the plain remove below and its target stays.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Status{} : errno_error("inspect", path);
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) fs::remove_all(path, ec);
  else fs::remove(path, ec);
  if (ec) return AppError::io(ec, "remove " + path.string());
  return {};
}

}  // namespace

Result<int> start_cache_file(const fs::path& file) {
  TRY(remove_entry(file));
  // O_EXCL fails the open if something took the name again after the removal. Reading is allowed
  // too, because the download maps this same descriptor to verify it. The caller owns the
  // descriptor.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_error("create", file);
  return fd;
}

Status commit_update_cache(const fs::path& dir, const fs::path& download, const CachedMeta& meta) {
  // A stop anywhere between here and the last step leaves no meta.json, which read_cached_meta
  // answers with none.
  TRY(remove_entry(dir / "meta.json"));
  // A folder at package.bin would refuse the rename of every later download.
  if (struct stat st{}; ::lstat((dir / "package.bin").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    TRY(remove_entry(dir / "package.bin"));
  if (::rename(download.c_str(), (dir / "package.bin").c_str()) != 0) return errno_error("rename", download);
  nlohmann::ordered_json j;
  j["version"] = meta.version;
  j["mandatory"] = meta.mandatory;
  std::string text;
  try {
    // dump throws when the version is not valid UTF-8.
    text = j.dump();
  } catch (const nlohmann::json::exception& e) {
    return AppError::json(e.what());
  }
  return replace_file(dir / "meta.json", text);
}

std::optional<std::string> read_skip_version(LocalIndex& index) {
  auto value = index.get_meta("update_skip_version");
  // A failed read, an absent key and an empty text all mean that no version is skipped.
  if (!value.ok() || !value.value() || value.value()->empty()) return std::nullopt;
  return *value.value();
}

std::uint32_t read_failure_count(LocalIndex& index, const std::string& version) {
  auto stored = index.get_meta("update_failures");
  std::string value = stored.ok() && stored.value() ? *stored.value() : std::string();
  auto colon = value.find(':');
  // The text before the colon must be the whole version: "1.2.0:3" counts 3 for 1.2.0 and 0 for
  // 1.2.
  if (colon == std::string::npos || value.compare(0, colon, version) != 0 || colon != version.size()) return 0;
  std::string_view count = std::string_view(value).substr(colon + 1);
  // from_chars accepts no plus sign, so one is taken off here: "+3" reads as 3, "++3" as 0.
  if (!count.empty() && count.front() == '+') count.remove_prefix(1);
  if (count.empty()) return 0;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  // The rest must be a number to its end and fit 32 bits; "3x" and "4294967296" both read as 0.
  if (ec != std::errc() || end != count.data() + count.size()) return 0;
  return n;
}

void reset_failure_count(LocalIndex& index, const std::string& version) {
  // Another version's count also reads as 0 here and is therefore left as stored.
  if (read_failure_count(index, version) != 0) (void)index.set_meta("update_failures", version + ":0");
}

std::uint32_t increment_failure_count(LocalIndex& index, const std::string& version) {
  auto n = read_failure_count(index, version) + 1;
  (void)index.set_meta("update_failures", version + ":" + std::to_string(n));
  return n;
}

}  // namespace tessaro::updater
