// The updater: check runs (check, skip and failure rules, cached reuse, download with retries), the
// scheduler and its automatic check loop, installation on command or at quit, and skipping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "updater/cache.hpp"
#include "updater/facility.hpp"
#include "updater/report.hpp"
#include "updater/status.hpp"

namespace tessaro::updater {

struct PendingUpdate {
  std::optional<UpdateObject> update;  // absent for a package restored from the cache until attached
  std::string version;
  std::filesystem::path package;  // the verified package file in the update cache
};

struct UpdaterOptions {
  FacilityOptions facility;
  std::optional<std::filesystem::path> app_data_dir;  // none: no cache
  StatusEmitter emit;
  // Restarts the program (does not return when it succeeds). The restart runs the new executable; when
  // that cannot be started, the previous one is put back and started instead (roll_back_failed_restart).
  std::function<void()> restart;
  // Pauses of the download retries and of the automatic loop (shortened by tests).
  std::chrono::milliseconds first_retry_delay{2000};
  std::chrono::milliseconds second_retry_delay{8000};
  std::chrono::milliseconds check_interval{300000};
};

class Updater : public std::enable_shared_from_this<Updater> {
 public:
  static std::shared_ptr<Updater> create(std::shared_ptr<AppState> state, UpdaterOptions options);

  // One complete check run under update_lock. Errors only for an unusable check address.
  rt::Task<Status> check_and_download(std::string api_base, std::string edition);
  // The same check without status, report or lock.
  rt::Task<Result<std::optional<UpdateObject>>> fetch_update(const std::string& api_base, const std::string& edition);

  // Commands.
  void start_update_scheduler(const std::string& api_base, const std::string& edition);
  rt::Task<Result<nlohmann::ordered_json>> check_update(std::string api_base, std::string edition);
  void cancel_check();
  // Resolves null when there is nothing to install; on success it restarts and never answers.
  rt::Task<Status> install_pending_update(std::string api_base, std::string edition);
  void skip_update(const std::string& version);
  nlohmann::ordered_json update_state() const { return to_json(updater_status_snapshot(*state_)); }

  // Called by the quit routine: installs a pending, unskipped package without restarting.
  void install_pending_on_exit();

  std::string check_url(const std::string& api_base, const std::string& edition) const;
  static std::string fallback_url(const std::string& api_base, const std::string& edition);

 private:
  Updater(std::shared_ptr<AppState> state, UpdaterOptions options);
  std::optional<std::filesystem::path> cache_dir() const;
  std::string current_version() const { return options_.facility.current_version.text(); }
  // The running version has reported itself: ends the trial of a new version, or shows a rollback.
  void finish_trial(const std::string& fallback);
  void set_status(UpdaterStatus status) { set_updater_status(*state_, options_.emit, std::move(status)); }
  void store_pending(std::shared_ptr<const PendingUpdate> pending) { state_->pending_update.set(std::move(pending)); }
  std::shared_ptr<const PendingUpdate> take_pending() { return state_->pending_update.exchange(nullptr); }
  rt::Task<void> report(const std::string& api_base, UpdateReport report);
  rt::Task<void> run_check(std::string api_base, std::string edition, Status* result);
  rt::Task<void> auto_check_loop(std::string api_base, std::string edition);
  rt::Task<void> attach_update_to_cached_package(std::string api_base, std::string edition, std::string version);

  std::shared_ptr<AppState> state_;
  UpdaterOptions options_;
  std::shared_ptr<UpdateFacility> facility_;  // null when it could not be built
  std::optional<AppError> facility_error_;
};

// Semantic-version precedence, as the update check compares the offered release with the running version.
bool is_newer_version(std::string_view candidate, std::string_view running);

}  // namespace tessaro::updater
