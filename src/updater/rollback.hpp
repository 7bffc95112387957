// The way back after an update. Installing keeps the replaced executable beside the new one
// ("<name>.previous") and writes an install record (update-install.json in the app data folder) until the
// new version has started and reported itself (its page started the updater). The previous executable is
// put back when the new one cannot be started at all (execv fails), or when it has ended twice without
// reporting itself: the next start puts the previous version back and runs it, and that version shows the
// failure. Each start of the new version is kept in the record by its process id, so a start whose process
// still runs (the program itself, before its page is up) never counts as a failed one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/result.hpp"

namespace tessaro::updater {

struct InstallRecord {
  std::string executable;  // the replaced file
  std::string from_version;
  std::string to_version;
  std::vector<std::int64_t> starts;        // process ids of the new version's starts not yet reported
  std::optional<std::string> rolled_back;  // why the previous executable was put back
};

// The user text of the updater status after a rollback.
inline constexpr std::string_view kRolledBackText = "新版本无法启动，已恢复到之前的版本";

// "<folder>/<name>.previous": the replaced executable, kept until the new version has reported itself.
std::filesystem::path previous_executable(const std::filesystem::path& executable);
std::filesystem::path install_record_file(const std::filesystem::path& app_data_dir);

// A missing or unreadable record reads as none.
std::optional<InstallRecord> read_install_record(const std::filesystem::path& file);
// Written to a temporary file, synced and renamed into place.
Status write_install_record(const std::filesystem::path& file, const InstallRecord& record);

// Renames the previous executable back over the new one and marks the record with `why` (a WARN record).
Status roll_back(const std::filesystem::path& record_file, InstallRecord record, std::string why);

// The old version, whose restart into the new one failed to start it: puts itself back. True when it did
// (the caller then starts the executable again).
bool roll_back_failed_restart(const std::filesystem::path& record_file, const std::filesystem::path& executable,
                              std::string_view running_version, std::string why);

enum class StartVerdict { Run, RunPreviousVersion };

// At every start that goes on running (not one that hands over to the running program), before anything
// that could fail: counts this start of a new version, and puts the previous version back when the new one
// has already ended twice without reporting itself (RunPreviousVersion: the caller starts the executable
// again). A record of another executable is left alone; a stale one goes.
StartVerdict settle_update_at_start(const std::filesystem::path& record_file, const std::filesystem::path& executable,
                                    std::string_view running_version);

// The running version has reported itself. A new version drops the previous executable and the record
// (none is answered); a version that was put back answers the record, once, for the caller to show.
std::optional<InstallRecord> finish_update_trial(const std::filesystem::path& record_file,
                                                 const std::filesystem::path& executable,
                                                 std::string_view running_version);

}  // namespace tessaro::updater
