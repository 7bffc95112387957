// The update cache (update-cache/package.bin + meta.json in the app data folder) and the updater's
// app_meta keys: update_skip_version, update_failures ("<version>:<count>"), last_seen_version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/result.hpp"
#include "storage/local_index.hpp"

namespace tessaro::updater {

struct CachedMeta {
  std::string version;
  bool mandatory = false;
};

std::filesystem::path update_cache_dir(const std::filesystem::path& app_data_dir);

// meta.json: an object with exactly-once keys "version" (text) and "mandatory" (boolean), any order, other
// keys ignored; or a two-element array [version, mandatory]. Anything else reads as none.
std::optional<CachedMeta> parse_cached_meta(std::string_view text);
std::optional<CachedMeta> read_cached_meta(const std::filesystem::path& dir);
// package.bin when it is a non-empty regular file; otherwise none.
std::optional<std::filesystem::path> cached_package(const std::filesystem::path& dir);
// Removes the folder; any failure (a missing folder included) is a WARN record.
void clear_update_cache(const std::filesystem::path& dir);

// Creates the folder (private to the user) and answers the file a download streams into. The package only
// becomes package.bin through commit_update_cache, after its signature has been checked.
Result<std::filesystem::path> begin_package_download(const std::filesystem::path& dir);
// Opens `file` as a new, empty file of this user for writing. Whatever was at that name goes first, never
// followed: a link or another owner's file is removed, a folder with its contents, so one unusable entry
// cannot fail every later download. The error names the file (and carries the system's reason).
Result<int> start_cache_file(const std::filesystem::path& file);
// Renames the verified download over package.bin, then writes meta.json (compact). meta.json goes first, so
// that no moment pairs a package with another package's metadata.
Status commit_update_cache(const std::filesystem::path& dir, const std::filesystem::path& download,
                           const CachedMeta& meta);

// A whole small file, or none when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& file);
// Writes a temporary file beside `file`, syncs it and renames it over `file`.
Status replace_file(const std::filesystem::path& file, std::string_view bytes);

std::optional<std::string> read_skip_version(LocalIndex& index);
std::uint32_t read_failure_count(LocalIndex& index, const std::string& version);
void reset_failure_count(LocalIndex& index, const std::string& version);
// Stores count + 1 for the version (replacing any other version's count) and returns it.
std::uint32_t increment_failure_count(LocalIndex& index, const std::string& version);

}  // namespace tessaro::updater
