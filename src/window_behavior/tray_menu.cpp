/*
 * Builds the tray icon and turns its events into window actions: the open item and a left double
 * click go to focus_main_window, the quit item to quit_app. setup_tray assembles the options
 * first, then creates the Tray, whose callbacks forward to the two handlers. The handlers log a
 * failed focus themselves, since they return nothing to their caller.
 */
#include "window_behavior/tray_menu.hpp"

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "framework/tray.hpp"
#include "log/log.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/quit.hpp"
#include "window_behavior/tray_icons.hpp"

namespace tessaro::window_behavior {

void on_tray_menu_event(const framework::AppHandle& app, std::string_view item_id) {
  if (item_id == kOpenItem) {
    auto status = focus_main_window(app);
    if (!status.ok())
      log::warn(log::target::window_behavior, "托盘恢复主窗口失败", {{"error", error_text(status.error())}});
  } else if (item_id == kQuitItem) {
    quit_app(app);
  }
}

void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event) {
  if (event.kind != framework::TrayIconEvent::Kind::DoubleClick || event.button != framework::MouseButton::Left) return;
  auto status = focus_main_window(app);
  if (!status.ok())
    log::warn(log::target::window_behavior, "双击托盘恢复主窗口失败", {{"error", error_text(status.error())}});
}

Status setup_tray(const framework::AppHandle& app) {
  // Decoded before the session bus is looked at, so a bad picture fails the start even on a
  // desktop that cannot show the tray.
  auto open_icon = framework::decode_png(open_item_png());
  if (!open_icon.ok()) return AppError::other(open_icon.error().text());
  auto quit_icon = framework::decode_png(quit_item_png());
  if (!quit_icon.ok()) return AppError::other(quit_icon.error().text());

  framework::TrayOptions options;
  options.id = kTrayId;
  const auto& icon = app.context().default_icon;
  // Without usable pixels options.icon keeps its default and the tray is still built.
  if (icon.width > 0 && icon.height > 0 && !icon.rgba.empty())
    options.icon = framework::Image{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  options.icon_as_template = true;
  options.tooltip = kTrayTooltip;
  options.menu = {
      {.id = std::string(kOpenItem), .label = "打开云盘 (Open)", .icon = open_icon.release_value()},
      {.id = std::string(kQuitItem), .label = "退出云盘 (Exit)", .icon = quit_icon.release_value()},
  };
  options.menu_on_left_click = false;
  options.double_click_time = framework::system_double_click_time();
  // `app` is captured by value because the callbacks run after this function has returned.
  options.on_menu_event = [app](const std::string& id) { on_tray_menu_event(app, id); };
  options.on_icon_event = [app](const framework::TrayIconEvent& event) { on_tray_icon_event(app, event); };

  if (auto bus = framework::Tray::session_bus(); !bus.ok()) {
    // Nothing on this desktop can ever show a tray icon; the window works without one.
    log::warn(log::target::window_behavior, "托盘图标不可用", {{"error", bus.error().text()}});
    // No Tray is handed to the app on this path, so hide_to_tray finds none and minimises the
    // window instead.
    return {};
  }
  auto tray = framework::Tray::create(std::move(options));
  if (!tray.ok()) return AppError::other(tray.error().text());
  app.manage(std::shared_ptr<framework::Tray>(tray.release_value()));
  return {};
}

}  // namespace tessaro::window_behavior
