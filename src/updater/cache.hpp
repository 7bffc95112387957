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
// package.bin's bytes; a missing, unreadable or empty file reads as none.
std::optional<std::vector<std::uint8_t>> read_cached_package(const std::filesystem::path& dir);
// Removes the folder; any failure (a missing folder included) is a WARN record.
void clear_update_cache(const std::filesystem::path& dir);
// Writes package.bin, then meta.json (compact), into a private (0700) folder; stops at the first error.
Status write_update_cache(const std::filesystem::path& dir, const std::vector<std::uint8_t>& package,
                          const CachedMeta& meta);

std::optional<std::string> read_skip_version(LocalIndex& index);
std::uint32_t read_failure_count(LocalIndex& index, const std::string& version);
void reset_failure_count(LocalIndex& index, const std::string& version);
// Stores count + 1 for the version (replacing any other version's count) and returns it.
std::uint32_t increment_failure_count(LocalIndex& index, const std::string& version);

}  // namespace tessaro::updater
