/*
 * Decides, from a JSON record and the running version, whether an installed version stays or the
 * executable kept beside it is renamed back. At start, the settle step adds this process to the
 * record, or rolls back once two recorded starts have ended; the finish step later clears the
 * record and the kept executable. A failed restart is handled separately, by the old version still
 * running. A trial spans several processes, so its state lives in these files: each step reads the
 * record anew and leaves one naming another executable alone.
 */
#include "updater/rollback.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "updater/cache.hpp"

namespace tessaro::updater {
namespace fs = std::filesystem;

namespace {

// Signal 0 delivers nothing and just tests for existence; EPERM means the process exists but may
// not be signalled. Ids of 0 or below would address process groups, so they count as not running.
bool process_runs(std::int64_t pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

void remove_quietly(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

// Drops a record that no longer describes this executable's state, with its previous executable.
void drop_trial(const fs::path& record_file, const InstallRecord& record) {
  // The record goes last: if the program stops in between, the record is still there for a later
  // call to finish the removal.
  remove_quietly(previous_executable(record.executable));
  remove_quietly(record_file);
}

}  // namespace

fs::path previous_executable(const fs::path& executable) {
  // The same folder keeps the later rename within one file system.
  return executable.parent_path() / (executable.filename().string() + ".previous");
}

fs::path install_record_file(const fs::path& app_data_dir) { return app_data_dir / "update-install.json"; }

std::optional<InstallRecord> read_install_record(const fs::path& file) {
  auto text = read_small_file(file);
  if (!text) return std::nullopt;
  // at() throws on a missing key and get() on a wrong type, so an incomplete record also reads as
  // none. "rolledBack" must be present, even if null.
  try {
    auto j = nlohmann::json::parse(*text);
    InstallRecord record{.executable = j.at("executable").get<std::string>(),
                         .from_version = j.at("fromVersion").get<std::string>(),
                         .to_version = j.at("toVersion").get<std::string>(),
                         .starts = j.at("starts").get<std::vector<std::int64_t>>()};
    if (!j.at("rolledBack").is_null()) record.rolled_back = j.at("rolledBack").get<std::string>();
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Status write_install_record(const fs::path& file, const InstallRecord& record) {
  nlohmann::ordered_json j;
  j["executable"] = record.executable;
  j["fromVersion"] = record.from_version;
  j["toVersion"] = record.to_version;
  j["starts"] = record.starts;
  j["rolledBack"] = record.rolled_back ? nlohmann::ordered_json(*record.rolled_back) : nlohmann::ordered_json();
  return replace_file(file, j.dump());
}

Status roll_back(const fs::path& record_file, InstallRecord record, std::string why) {
  const fs::path executable = record.executable;
  const auto previous = previous_executable(executable);
  // The rename comes before the record is changed, so a failure here leaves the record as it was.
  if (::rename(previous.c_str(), executable.c_str()) != 0) {
    auto text = fmt::format("cannot put {} back: {}", previous.string(), std::strerror(errno));
    log::warn(log::target::updater, "恢复之前的版本失败",
              {{"version", record.to_version}, {"error", text}, {"cause", why}});
    return AppError::other(text);
  }
  log::warn(log::target::updater, "新版本无法启动，已恢复之前的版本",
            {{"version", record.to_version}, {"previous", record.from_version}, {"error", why}});
  record.rolled_back = std::move(why);
  // These process ids belong to the version just replaced.
  record.starts.clear();
  auto written = write_install_record(record_file, record);
  // Still a success, as the executable is already back. The old record then names a version that
  // is not running, and the next settle step drops it.
  if (!written.ok()) log::warn(log::target::updater, "更新记录写入失败", {{"error", written.error().text()}});
  return {};
}

bool roll_back_failed_restart(const fs::path& record_file, const fs::path& executable, std::string_view running_version,
                              std::string why) {
  auto record = read_install_record(record_file);
  // The caller must be the version the update started from, and a record already rolled back has
  // no previous executable left to restore.
  if (!record || record->executable != executable.string() || record->from_version != running_version ||
      record->rolled_back)
    return false;
  return roll_back(record_file, std::move(*record), std::move(why)).ok();
}

StartVerdict settle_update_at_start(const fs::path& record_file, const fs::path& executable,
                                    std::string_view running_version) {
  auto record = read_install_record(record_file);
  if (!record || record->executable != executable.string()) return StartVerdict::Run;
  if (record->rolled_back) {
    // The version that was put back shows the failure once its updater starts; any other is past it.
    if (record->from_version != running_version) drop_trial(record_file, *record);
    return StartVerdict::Run;
  }
  if (record->to_version != running_version) {
    // Not the installed version: the install never took effect, or the program was replaced by other means.
    drop_trial(record_file, *record);
    return StartVerdict::Run;
  }
  // This start is not yet listed, so it cannot count against itself. With starts 410 and 522, both
  // gone gives 2 and rolls back; one still running gives 1 and the trial goes on.
  auto ended = std::count_if(record->starts.begin(), record->starts.end(), [](auto pid) { return !process_runs(pid); });
  if (ended >= 2) {
    // Built first, because the record is moved away in the next step.
    auto why = fmt::format("version {} ended {} times before it reported itself", record->to_version, ended);
    if (roll_back(record_file, std::move(*record), std::move(why)).ok()) return StartVerdict::RunPreviousVersion;
    return StartVerdict::Run;
  }
  const std::int64_t self = ::getpid();
  // A process already listed is not added again, so one start cannot count as two.
  if (std::find(record->starts.begin(), record->starts.end(), self) == record->starts.end()) {
    record->starts.push_back(self);
    auto written = write_install_record(record_file, *record);
    if (!written.ok()) log::warn(log::target::updater, "更新记录写入失败", {{"error", written.error().text()}});
  }
  return StartVerdict::Run;
}

std::optional<InstallRecord> finish_update_trial(const fs::path& record_file, const fs::path& executable,
                                                 std::string_view running_version) {
  auto record = read_install_record(record_file);
  if (!record || record->executable != executable.string()) return std::nullopt;
  if (record->rolled_back) {
    if (record->from_version != running_version) return std::nullopt;
    // Removing the record makes the answer a one-time one; the earlier rename already used up the
    // previous executable.
    remove_quietly(record_file);
    return record;
  }
  // Neither version of this record is confirmed by another one running, so the files stay for the
  // settle step to judge.
  if (record->to_version != running_version) return std::nullopt;
  drop_trial(record_file, *record);
  log::info(log::target::updater, "新版本已启动，已删除旧版本备份", {{"version", record->to_version}});
  return std::nullopt;
}

}  // namespace tessaro::updater
