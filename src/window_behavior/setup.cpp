/*
 * Joins the window, tray and deep-link parts at startup. A reported failure returns before the
 * later steps begin: a failed frame minimum leaves no display watcher running, and a failed tray
 * leaves no deep-link subscription.
 */
#include "window_behavior/setup.hpp"

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "window_behavior/activation.hpp"
#include "window_behavior/display_watcher.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/tray_menu.hpp"

namespace tessaro::window_behavior {

Status setup_window_behavior(const framework::AppHandle& app) {
  if (auto window = main_window(app)) {
    const auto& record = app.context().main_window();
    if (auto status = apply_frame_min_size(*window, record); !status.ok())
      return AppError::other(status.error().text());
    spawn_display_watcher(*window, record);
  }
  TRY(setup_tray(app));
  listen_deep_links(app);
  return {};
}

}  // namespace tessaro::window_behavior
