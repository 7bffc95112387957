/*
 * Runs updates from the check to the installation. A check run asks the facility for an offer,
 * applies the skip and failure rules, reuses a verified cached package or downloads one, and
 * leaves a PendingUpdate in AppState with the phase "readyToInstall". The install command or the
 * quit routine then takes that pending update, which removes it from the state. Check runs and the
 * install command hold update_lock, and the published phase decides whether an installation or a
 * cancellation may proceed. The scheduler first settles the trial of a new version, then restores
 * a cached package, then starts the automatic loop.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <variant>

#include <fmt/format.h>

#include "log/log.hpp"
#include "updater/report.hpp"
#include "updater/rollback.hpp"

namespace tessaro::updater {
namespace {

// RFC 3986 unreserved characters stay; everything else is percent-encoded.
std::string encode_query_value(std::string_view value) {
  std::string out;
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes, and "1.2.0+5"
  // becomes "1.2.0%2B5". The unsigned type matters: a negative char would be outside the range
  // std::isalnum accepts.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Recognises a verification failure by its text, ignoring ASCII case. Callers use the answer to
// give up retries, to choose the reported stage and to throw the cached package away.
bool names_signature(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("signature") != std::string::npos;
}

constexpr std::string_view kExpired = "更新包已过期，请重新检查更新";

}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view running) {
  // The comparison the check and the installation make: semantic-version precedence, so a pre-release comes
  // before its release. A text that is no version is never newer.
  auto offered = context::SemVer::parse(candidate);
  auto current = context::SemVer::parse(running);
  // Equal versions are not newer, and 1.2.0-beta.1 is not newer than 1.2.0, while 1.10.0 is newer
  // than 1.9.0.
  return offered && current && offered->compare(*current) > 0;
}

// The constructor is private because the coroutines call shared_from_this, which needs an object
// already owned by a shared_ptr.
std::shared_ptr<Updater> Updater::create(std::shared_ptr<AppState> state, UpdaterOptions options) {
  return std::shared_ptr<Updater>(new Updater(std::move(state), std::move(options)));
}

Updater::Updater(std::shared_ptr<AppState> state, UpdaterOptions options)
    : state_(std::move(state)), options_(std::move(options)) {
  // A facility that cannot be built does not stop construction. The error is kept, and checks and
  // installations report it later, so the code below tests facility_ before using it.
  auto facility = UpdateFacility::create(options_.facility);
  if (facility.ok()) facility_ = facility.release_value();
  else facility_error_ = facility.release_error();
}

std::optional<std::filesystem::path> Updater::cache_dir() const {
  if (!options_.app_data_dir) return std::nullopt;
  return update_cache_dir(*options_.app_data_dir);
}

// api_base goes in unencoded because it carries the scheme and path separators; only the query
// values are escaped.
std::string Updater::check_url(const std::string& api_base, const std::string& edition) const {
  return fmt::format("{}/app/update?edition={}&platform={}&current={}&deviceId={}", api_base,
                     encode_query_value(edition), encode_query_value(kPlatform), encode_query_value(current_version()),
                     encode_query_value(state_->device_id));
}

std::string Updater::fallback_url(const std::string& api_base, const std::string& edition) {
  return fmt::format("{}/app/download?edition={}&platform={}", api_base, encode_query_value(edition),
                     encode_query_value(kPlatform));
}

// NOTE: callers pass a named report: g++ 12 double-destroys brace temporaries handed to awaited coroutines.
rt::Task<void> Updater::report(const std::string& api_base, UpdateReport report) {
  // Callers leave device_id unset because it is filled in here for each report. Without an HTTP
  // client the report is dropped.
  report.device_id = state_->device_id;
  if (!state_->http_client) co_return;
  co_await report_update_event(*state_->http_client, api_base, report);
}

rt::Task<Status> Updater::check_and_download(std::string api_base, std::string edition) {
  // install_pending_update takes the same lock, so it waits for a whole run, including downloads
  // and the pauses between retries. The first status is set only once the lock is held, so a
  // waiting run does not overwrite the phase of the active one.
  auto lock = co_await state_->update_lock.lock();
  auto& index = *state_->local_index;
  const auto current = current_version();
  const auto url = check_url(api_base, edition);
  const auto fallback = fallback_url(api_base, edition);
  const auto cache = cache_dir();
  set_status({.phase = "checking", .fallback_url = fallback});

  // An unusable address ends the run with its error; the status stays "checking".
  CO_TRY(UpdateFacility::check_endpoint(url));
  if (!facility_) {
    mark_failed(*state_, options_.emit, fallback, std::nullopt, classify_update_error(facility_error_->text()));
    co_return Status{};
  }

  auto checked = co_await facility_->check(url);
  if (!checked.ok()) {
    auto text = checked.error().text();
    // No offer is known when the check itself fails, so the running version also stands as the
    // target.
    UpdateReport report_1{.edition = edition,
                          .error = text,
                          .from_version = current,
                          .install_method = "upgrade",
                          .ok = false,
                          .stage = "check",
                          .target_version = current};
    co_await report(api_base, std::move(report_1));
    mark_failed(*state_, options_.emit, fallback, std::nullopt, classify_update_error(text));
    co_return Status{};
  }
  // A successful check with an empty optional means the server offers nothing.
  if (!checked.value()) {
    set_status({.phase = "noUpdate", .fallback_url = fallback});
    co_return Status{};
  }
  auto update = std::move(*checked.value());
  const auto offered = update.version;
  const bool mandatory = manifest_mandatory(update.manifest);

  // A skipped version is shown as "noUpdate". check_update clears both the skipped version and the
  // failure record before it runs, so a check made by command passes this test and the next one.
  if (read_skip_version(index) == offered) {
    set_status({.phase = "noUpdate", .fallback_url = fallback});
    co_return Status{};
  }
  // Three recorded failures for this version end automatic downloads; the page gets the "fallback"
  // phase with the download address instead. finish_trial writes a count of 3 to reach this branch
  // directly.
  if (read_failure_count(index, offered) >= 3) {
    set_status({.phase = "fallback", .version = offered, .mandatory = mandatory, .fallback_url = fallback});
    co_return Status{};
  }

  // A package kept from an earlier run is reused only if it belongs to the offered version and
  // verifies against the new offer. Otherwise control falls through to a fresh download.
  if (cache) {
    auto meta = read_cached_meta(*cache);
    if (meta && meta->version == offered) {
      auto package = cached_package(*cache);
      // NOTE: verifying hashes the whole package: on the blocking pool, not a worker.
      Status verified = AppError::other("no cached package");
      if (package)
        verified =
            co_await rt::run_blocking([this, &update, &package] { return facility_->verify_file(update, *package); });
      if (verified.ok()) {
        reset_failure_count(index, offered);
        store_pending(std::make_shared<PendingUpdate>(PendingUpdate{update, offered, *package}));
        set_status({.phase = "readyToInstall", .version = offered, .mandatory = mandatory, .fallback_url = fallback});
        co_return Status{};
      }
    }
  }

  set_status(
      {.phase = "downloading", .version = offered, .mandatory = mandatory, .progress = 0u, .fallback_url = fallback});
  std::uint32_t attempt = 0;
  while (true) {
    // Both counters start afresh with each attempt, so the progress of a retry does not build on
    // the bytes of the failed one. They outlive the callback's use because the download is awaited
    // inside this iteration.
    std::atomic<std::uint64_t> received{0};
    // 255 cannot be a percentage, so the first chunk with a known total is published even at 0
    // percent.
    std::atomic<std::uint8_t> last_percent{255};
    auto on_chunk = [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      auto sum = received.fetch_add(chunk) + chunk;
      // Without a usable total there is no percentage to show, and a total of 0 would divide by
      // zero.
      if (!total || *total == 0) return;
      // With a total of 2000 bytes, 500 received give 25. The minimum caps the result at 100 when
      // more bytes arrive than were announced.
      auto percent = static_cast<std::uint8_t>(std::min(sum, *total) * 100 / *total);
      // Publishes only when the whole percentage changes: of 2000 bytes, a sum of 1000 gives 50,
      // and a sum of 1010 still gives 50 and emits nothing.
      if (last_percent.exchange(percent) != percent) {
        // Starts from the stored record so that the phase, version, mandatory flag and fallback
        // address survive the progress update.
        auto status = updater_status_snapshot(*state_);
        status.progress = percent;
        set_status(std::move(status));
      }
    };
    // The package streams into a file of the cache and becomes package.bin only once it verifies.
    auto file = cache ? begin_package_download(*cache)
                      : Result<std::filesystem::path>(AppError::other("no folder to keep the package in"));
    Status downloaded;
    if (file.ok()) {
      downloaded = co_await facility_->download(update, file.value(), on_chunk);
    } else {
      downloaded =
          AppError::other("package download failed: " + file.error().source_text().value_or(file.error().text()));
    }
    if (downloaded.ok()) {
      reset_failure_count(index, offered);
      UpdateReport report_2{.edition = edition,
                            .from_version = current,
                            .install_method = "upgrade",
                            .ok = true,
                            .stage = "download",
                            .target_version = offered};
      co_await report(api_base, std::move(report_2));
      // The cache is present here: without it, file holds an error and the download cannot have
      // succeeded.
      auto package = *cache / "package.bin";
      auto committed = commit_update_cache(*cache, file.value(), {offered, mandatory});
      if (!committed.ok()) {
        log::warn(log::target::updater, "更新包落盘失败，仅保留内存待装", {{"error", committed.error().text()}});
        // Not renamed: the verified download stays where it is and is installed from there.
        if (std::filesystem::exists(file.value())) package = file.value();
      }
      store_pending(std::make_shared<PendingUpdate>(PendingUpdate{std::move(update), offered, package}));
      set_status({.phase = "readyToInstall", .version = offered, .mandatory = mandatory, .fallback_url = fallback});
      co_return Status{};
    }

    auto text = downloaded.error().text();
    // A package that fails verification is reported under the stage "verify" and is not downloaded
    // again in this run.
    bool signature_failure = names_signature(text);
    UpdateReport report_3{.edition = edition,
                          .error = text,
                          .from_version = current,
                          .install_method = "upgrade",
                          .ok = false,
                          .stage = signature_failure ? "verify" : "download",
                          .target_version = offered};
    co_await report(api_base, std::move(report_3));
    auto failures = increment_failure_count(index, offered);
    // With no earlier failures and a count rising by one each time, the first failure (count 1,
    // attempt 1) waits first_retry_delay, the second (count 2, attempt 2) waits
    // second_retry_delay, and the third (count 3) stops. A count of 1 left by an earlier run
    // allows just one retry. The increment of attempt comes last, so it happens only when the
    // other two conditions allow a retry.
    if (failures <= 2 && !signature_failure && ++attempt <= 2) {
      log::warn(log::target::updater, "更新包下载失败，退避重试",
                {{"text", text}, {"attempt", std::to_string(attempt)}});
      co_await rt::sleep(attempt == 1 ? options_.first_retry_delay : options_.second_retry_delay);
      continue;
    }
    // The else branch is reached only when the retries of this run are used up while the returned
    // count is still 2 or lower; the attempt limit ends the loop even if the count does not grow.
    if (failures > 2 || signature_failure) {
      set_status({.phase = "fallback",
                  .version = offered,
                  .mandatory = mandatory,
                  .error = classify_update_error(text),
                  .fallback_url = fallback});
    } else {
      mark_failed(*state_, options_.emit, fallback, offered, classify_update_error(text));
    }
    co_return Status{};
  }
}

// Serves the paths that already have a package but lack its UpdateObject. It leaves the status
// alone, so the caller decides what a failure or an empty offer means for the page.
rt::Task<Result<std::optional<UpdateObject>>> Updater::fetch_update(const std::string& api_base,
                                                                    const std::string& edition) {
  auto url = check_url(api_base, edition);
  CO_TRY(UpdateFacility::check_endpoint(url));
  if (!facility_) co_return AppError::other(facility_error_->text());
  co_return co_await facility_->check(url);
}

// Has to run before start_update_scheduler reads the cache: after a rollback it empties the cache
// and the pending update, so the version that failed to start is not offered again from there.
// Without an install record, or when nothing was rolled back, it changes nothing.
void Updater::finish_trial(const std::string& fallback) {
  const auto& record_file = options_.facility.install_record;
  if (record_file.empty()) return;
  auto rolled_back = finish_update_trial(record_file, options_.facility.executable, current_version());
  if (!rolled_back) return;
  // The version that could not start is given up like one whose downloads kept failing: the automatic
  // checks offer the manual download instead of installing it again; check_update tries it afresh.
  (void)state_->local_index->set_meta("update_failures", rolled_back->to_version + ":3");
  if (auto cache = cache_dir(); cache && std::filesystem::exists(*cache)) clear_update_cache(*cache);
  take_pending();
  mark_install_failed(*state_, options_.emit, rolled_back->to_version, false, fallback, std::string(kRolledBackText));
}

void Updater::start_update_scheduler(const std::string& api_base, const std::string& edition) {
  finish_trial(fallback_url(api_base, edition));
  if (auto cache = cache_dir()) {
    if (auto meta = read_cached_meta(*cache)) {
      // A cached package that is not newer is dropped, for example once its version is the one
      // running. A cached version that cannot be parsed counts as not newer and goes the same way.
      if (!is_newer_version(meta->version, current_version())) {
        clear_update_cache(*cache);
      } else if (read_skip_version(*state_->local_index) != meta->version) {
        if (auto package = cached_package(*cache)) {
          // The cache supplies only the version and the file. The UpdateObject needed for
          // installing is fetched in the background, or by install_pending_update if that comes
          // first.
          store_pending(std::make_shared<PendingUpdate>(PendingUpdate{std::nullopt, meta->version, *package}));
          set_status({.phase = "readyToInstall",
                      .version = meta->version,
                      .mandatory = meta->mandatory,
                      .fallback_url = fallback_url(api_base, edition)});
          rt::spawn(attach_update_to_cached_package(api_base, edition, meta->version));
        } else {
          clear_update_cache(*cache);
        }
      }
    }
  }
  // The exchange lets only the first call start the loop, however often the page asks for the
  // scheduler.
  if (!state_->scheduler_started.exchange(true)) rt::spawn(auto_check_loop(api_base, edition));
}

rt::Task<void> Updater::attach_update_to_cached_package(std::string api_base, std::string edition,
                                                        std::string version) {
  // Keeps the Updater alive while this spawned coroutine is suspended. The strings are taken by
  // value for the same reason, as the caller's references may be gone by then.
  auto self = shared_from_this();
  auto fetched = co_await fetch_update(api_base, edition);
  // Failures are dropped silently: the pending update stays without its UpdateObject, and the
  // install command fetches it again.
  if (!fetched.ok() || !fetched.value() || fetched.value()->version != version) co_return;
  auto pending = state_->pending_update.get();
  if (!pending || pending->version != version) co_return;
  // Swap in a completed copy; a pending update stored meanwhile by a check is left alone.
  auto completed = std::make_shared<PendingUpdate>(*pending);
  completed->update = std::move(*fetched.value());
  auto current = state_->pending_update.exchange(completed);
  // If the slot changed between the read and the exchange, whatever was there is put back,
  // including null when an installation has just taken the pending update.
  if (current != pending) state_->pending_update.set(current);
}

rt::Task<void> Updater::auto_check_loop(std::string api_base, std::string edition) {
  auto self = shared_from_this();
  const auto current = current_version();
  auto& index = *state_->local_index;
  auto stored = index.get_meta("last_seen_version");
  std::optional<std::string> last_seen = stored.ok() ? stored.value() : std::nullopt;
  // The version is written before any report, and a failed write sends none. Only a first launch,
  // with no version stored and no index from before, is reported as "fresh"; a changed version
  // just updates the record.
  if (last_seen != current) {
    auto written = index.set_meta("last_seen_version", current);
    if (!written.ok()) {
      log::debug(log::target::updater, "记录 last_seen_version 失败", {{"err", written.error().text()}});
    } else if (!last_seen && !index.existed_before()) {
      UpdateReport report_4{
          .edition = edition, .install_method = "fresh", .ok = true, .stage = "launch", .target_version = current};
      co_await report(api_base, std::move(report_4));
    }
  }
  while (true) {
    // Each round gets its own watch, so an abort sent to an earlier run cannot end the next one.
    rt::Watch<bool>::Sender abort(false);
    auto aborted = abort.subscribe();
    // Publishes the abort handle for cancel_check. The closure holds its own copy of the sender,
    // so it can be called from outside this coroutine.
    state_->auto_check_task.set([abort]() mutable { abort.send(true); });
    try {
      // Waits for whichever finishes first; index 1 means the abort signal won and the check gave
      // no result.
      auto outcome = co_await (check_and_download(api_base, edition) || aborted.changed());
      if (outcome.index() == 1) {
        log::debug(log::target::updater, "自动检查已被挂断（首页窗口超时/进入工作区）");
      } else if (auto& result = std::get<0>(outcome); !result.ok()) {
        log::warn(log::target::updater, "自动检查更新失败", {{"err", result.error().text()}});
      }
    } catch (const std::exception& e) {
      log::warn(log::target::updater, "自动检查任务异常", {{"err", e.what()}});
    }
    // The interval counts from the end of a run, so a long download delays the next check.
    co_await rt::sleep(options_.check_interval);
  }
}

rt::Task<Result<nlohmann::ordered_json>> Updater::check_update(std::string api_base, std::string edition) {
  auto self = shared_from_this();
  (void)state_->local_index->set_meta("update_failures", "");
  (void)state_->local_index->set_meta("update_skip_version", "");
  // Only an unusable address comes back as an error. Other failures are already in the status
  // record, which is returned as the answer.
  auto run = co_await check_and_download(std::move(api_base), std::move(edition));
  if (!run.ok()) co_return run.release_error();
  co_return update_state();
}

void Updater::cancel_check() {
  // Taking the handle out makes a repeated call do nothing until the loop publishes a new one.
  auto abort = state_->auto_check_task.exchange({});
  if (!abort) return;
  // Only the checking phase is interrupted; a running download or a package that is ready is left
  // alone.
  if (updater_status_snapshot(*state_).phase != "checking") return;
  abort();
  // The aborted run no longer sets a status itself, so the phase is moved off "checking" here,
  // keeping the fallback address.
  set_status({.phase = "idle", .fallback_url = updater_status_snapshot(*state_).fallback_url});
}

rt::Task<Status> Updater::install_pending_update(std::string api_base, std::string edition) {
  auto self = shared_from_this();
  auto lock = co_await state_->update_lock.lock();
  // The phase is tested after the lock is obtained, because a check that held it may have changed
  // the phase meanwhile. Any phase other than "readyToInstall" counts as nothing to do.
  if (updater_status_snapshot(*state_).phase != "readyToInstall") co_return Status{};
  auto pending = take_pending();
  if (!pending) co_return AppError::other("没有待安装的更新");
  auto snapshot = updater_status_snapshot(*state_);
  const bool mandatory = snapshot.mandatory;
  const auto fallback = snapshot.fallback_url.value_or(fallback_url(api_base, edition));
  set_status({.phase = "installing", .version = pending->version, .mandatory = mandatory, .fallback_url = fallback});

  auto update = pending->update;
  // A package restored from the cache may still lack its UpdateObject. A failed fetch puts the
  // pending update back, whereas an offer that is gone or names another version makes the cached
  // package useless, so the cache is cleared.
  if (!update) {
    auto fetched = co_await fetch_update(api_base, edition);
    if (!fetched.ok()) {
      auto text = fetched.error().text();
      store_pending(pending);
      mark_install_failed(*state_, options_.emit, pending->version, mandatory, fallback, classify_update_error(text));
      co_return AppError::other(text);
    }
    if (!fetched.value() || fetched.value()->version != pending->version) {
      if (auto cache = cache_dir()) clear_update_cache(*cache);
      mark_install_failed(*state_, options_.emit, pending->version, mandatory, fallback, std::string(kExpired));
      co_return AppError::other(std::string(kExpired));
    }
    update = std::move(*fetched.value());
  }

  const auto current = current_version();
  UpdateReport report_5{.edition = edition,
                        .from_version = current,
                        .install_method = "upgrade",
                        .ok = true,
                        .stage = "install",
                        .target_version = pending->version};
  // Sent before installing, because a successful installation goes straight on to the restart. A
  // failed one sends a second report with ok set to false.
  co_await report(api_base, std::move(report_5));
  // Without a facility, the error kept by the constructor becomes the result and follows the
  // ordinary failure path below.
  Status installed = facility_error_ ? Status(*facility_error_) : Status();
  if (facility_) {
    // NOTE: references only: g++ 12 destroys a closure built inside a co_await expression twice.
    const auto& package = pending->package;
    installed = co_await rt::run_blocking([this, &update, &package] { return facility_->install(*update, package); });
  }
  if (installed.ok()) {
    // Cleared before the restart, which does not return when it succeeds.
    if (auto cache = cache_dir()) clear_update_cache(*cache);
    if (options_.restart) options_.restart();
    co_return Status{};
  }
  auto text = installed.error().text();
  if (names_signature(text)) {
    // A package that does not verify is never kept for another try.
    if (auto cache = cache_dir()) clear_update_cache(*cache);
  } else {
    // Stores the UpdateObject along with the package, so one fetched above does not have to be
    // fetched again.
    store_pending(std::make_shared<PendingUpdate>(PendingUpdate{update, pending->version, pending->package}));
  }
  UpdateReport report_6{.edition = edition,
                        .error = text,
                        .from_version = current,
                        .install_method = "upgrade",
                        .ok = false,
                        .stage = "install",
                        .target_version = pending->version};
  co_await report(api_base, std::move(report_6));
  mark_install_failed(*state_, options_.emit, pending->version, mandatory, fallback, classify_update_error(text));
  co_return AppError::other(text);
}

// Runs synchronously and calls the facility directly on the quitting thread, without a status or a
// report. A successful installation leaves the cache in place; start_update_scheduler clears it
// once the running version has caught up.
void Updater::install_pending_on_exit() {
  auto pending = take_pending();
  if (!pending) return;
  if (read_skip_version(*state_->local_index) == pending->version) return;
  // Installing needs the UpdateObject, so a restored package that never got one stays in the cache
  // for the next start.
  if (!pending->update || !facility_) return;
  auto installed = facility_->install(*pending->update, pending->package);
  if (!installed.ok()) {
    // Only a verification failure discards the package; after other errors the cached copy remains
    // for a later attempt.
    if (names_signature(installed.error().text())) {
      if (auto cache = cache_dir()) clear_update_cache(*cache);
    }
    log::warn(log::target::updater, "关窗自动安装失败，留给下次启动重试", {{"err", installed.error().text()}});
  }
}

void Updater::skip_update(const std::string& version) {
  if (version.empty()) return;
  (void)state_->local_index->set_meta("update_skip_version", version);
  // Dropping the pending update keeps the package from being installed at quit, and the "idle"
  // phase makes the install command do nothing.
  take_pending();
  set_status({.phase = "idle", .fallback_url = updater_status_snapshot(*state_).fallback_url});
}

}  // namespace tessaro::updater
