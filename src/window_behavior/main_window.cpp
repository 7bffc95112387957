#include "window_behavior/main_window.hpp"

#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "log/log.hpp"

namespace tessaro::window_behavior {
namespace {

Status step(const framework::FwStatus& status) {
  if (!status.ok()) return AppError::other(status.error().text());
  return {};
}

// Whether a tray icon is on show. Without a tray host on the desktop (stock GNOME shows none) the item is
// registered with nobody, and a hidden window could only come back through another start.
bool tray_icon_shown(const framework::AppHandle& app) {
  auto tray = app.state<framework::Tray>();
  return tray && tray->registered();
}

}  // namespace

std::optional<framework::Window> main_window(const framework::AppHandle& app) { return app.window(kMainWindowLabel); }

Status focus_main_window(const framework::AppHandle& app, std::optional<std::string> startup_id) {
  auto window = main_window(app);
  if (!window) return AppError::other(std::string(kNoMainWindow));
  TRY(step(app.set_taskbar_visible(true)));
  TRY(step(window->show()));
  TRY(step(window->unminimize()));
  TRY(step(window->set_focus(std::move(startup_id))));
  return {};
}

Status hide_to_tray(const framework::AppHandle& app) {
  auto window = main_window(app);
  if (!window) return AppError::other(std::string(kNoMainWindow));
  if (!tray_icon_shown(app)) {
    // NOTE: minimised to the taskbar instead, where the user finds it again; once a tray host appears the
    // item registers and the next hide leaves the taskbar as usual.
    log::info(log::target::window_behavior, "没有托盘图标，窗口改为最小化到任务栏");
    TRY(step(window->minimize()));
    return {};
  }
  TRY(step(app.set_taskbar_visible(false)));
  TRY(step(window->hide()));
  return {};
}

}  // namespace tessaro::window_behavior
