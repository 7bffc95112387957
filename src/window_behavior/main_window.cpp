#include "window_behavior/main_window.hpp"

#include "framework/app.hpp"

namespace tessaro::window_behavior {
namespace {

Status step(const framework::FwStatus& status) {
  if (!status.ok()) return AppError::other(status.error().text());
  return {};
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
  TRY(step(app.set_taskbar_visible(false)));
  TRY(step(window->hide()));
  return {};
}

}  // namespace tessaro::window_behavior
