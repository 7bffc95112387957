#include "app/setup.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app_data.hpp"
#include "app/services.hpp"
#include "framework/paths.hpp"
#include "net/http_client.hpp"
#include "state/app_state.hpp"
#include "transfer/preview_folder.hpp"
#include "transfer/registry.hpp"
#include "updater/rollback.hpp"
#include "updater/updater.hpp"
#include "window_behavior/quit.hpp"
#include "window_behavior/setup.hpp"

namespace tessaro::app {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The private temporary folder: "tmp" in the app cache folder, 0700. Not $XDG_RUNTIME_DIR: that one is
// memory-backed and small, and preview copies hold videos of up to 2 GiB.
Result<fs::path> private_temp_root(const framework::AppHandle& app) {
  auto cache = app.app_cache_dir();
  if (!cache.ok()) return AppError::other(cache.error().text());
  auto root = cache.value() / "tmp";
  TRY(create_private_dir(root));
  return root;
}

// Earlier versions kept their preview copies under $XDG_RUNTIME_DIR/<identifier>; whatever is left there
// goes, in the background (the folder's other files, such as the single-instance socket, stay).
void remove_old_preview_copies(const framework::AppHandle& app) {
  auto old_root = framework::runtime_dir_for(app.context().config.identity.identifier);
  if (!old_root) return;
  // NOTE: the folder is a parameter, kept in the coroutine's frame; a lambda capture would die with the
  // temporary lambda while the coroutine still runs.
  auto remove = [](fs::path folder) -> rt::Task<void> {
    co_await rt::run_blocking([&folder] { transfer::remove_preview_folder(folder); });
  };
  rt::spawn(remove(transfer::preview_folder(*old_root)));
}

// Copies and partial files that an earlier run left in the preview folder (after a kill, a crash, a restart
// for an update) go, unless another run still holds the folder; the removal runs in the background.
transfer::PreviewFolderClaim sweep_preview_folder(const fs::path& temp_root) {
  auto claim = transfer::claim_preview_folder(temp_root);
  auto remove = [](fs::path root) -> rt::Task<void> {
    co_await rt::run_blocking([&root] { transfer::remove_left_copies(root); });
  };
  rt::spawn(remove(temp_root));
  return claim;
}

}  // namespace

Status setup_app(const framework::AppHandle& app) {
  // 1-2. The app data folder, private to the user.
  auto data_dir = app.app_data_dir();
  if (!data_dir.ok()) return AppError::other(data_dir.error().text());
  TRY(create_private_dir(data_dir.value()));

  // 3-4. The database and the installation id.
  // A file SQLite calls damaged is kept aside and replaced: the program starts (the upload records are lost).
  auto index = TRY(LocalIndex::open_or_replace_damaged(data_dir.value() / "tessaro.db"));
  auto device_id = TRY(ensure_device_id(*index));

  // 5. The shared HTTP client: 15 s to connect, 16 idle connections, and a vanished peer ends its transfer
  // instead of hanging it (still no overall limit).
  auto client = net::HttpClient::create({.connect_timeout = 15s, .max_idle_per_host = 16, .detect_dead_peers = true});
  if (!client.ok()) return AppError::other(client.error().display());

  // 6. AppState, registered before the window, tray and deep-link steps so their handlers can reach it.
  auto state = std::make_shared<AppState>();
  state->device_id = std::move(device_id);
  state->http_client = client.release_value();
  state->local_index = std::move(index);
  state->transfers = std::make_shared<transfer::TransferRegistry>();
  app.manage(state);

  auto services = std::make_shared<Services>();
  services->temp_root = TRY(private_temp_root(app));
  remove_old_preview_copies(app);
  services->preview_claim = sweep_preview_folder(services->temp_root);
  std::error_code ec;
  // NOTE: resolved now: after an update replaces the file, /proc/self/exe names the replaced one.
  auto executable = fs::read_symlink("/proc/self/exe", ec);
  const auto& context = app.context();
  const auto install_record = updater::install_record_file(data_dir.value());
  // When the new version cannot be started at all, the previous one is put back and started instead.
  auto if_start_fails = [install_record, executable, version = context.package.version.text()](int error) {
    return updater::roll_back_failed_restart(
        install_record, executable, version,
        fmt::format("cannot start {}: {}", executable.string(), std::strerror(error)));
  };
  services->updater = updater::Updater::create(
      state, {.facility = {.public_key_base64 = context.config.plugins.updater_pubkey,
                           .current_version = context.package.version,
                           .executable = executable,
                           .install_record = install_record,
                           .max_package_bytes = context.config.plugins.updater_max_package_bytes},
              .app_data_dir = data_dir.value(),
              .emit = [app](const nlohmann::ordered_json& payload) -> Status {
                app.emit("updater-state", payload);
                return {};
              },
              .restart = [app, if_start_fails] { app.restart(if_start_fails); }});
  app.manage(services);

  // The quit routine lets the updater install a pending package before the process ends.
  window_behavior::set_install_on_exit([updater = services->updater] { updater->install_pending_on_exit(); });

  // 7-9. Window behaviour (frame minimum, display watcher), tray and deep links.
  return window_behavior::setup_window_behavior(app);
}

}  // namespace tessaro::app
