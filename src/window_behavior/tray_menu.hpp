// The tray icon of window "main": its two-item menu and what its clicks do.
#pragma once

#include <string_view>

#include "error/result.hpp"

namespace tessaro::framework {
class AppHandle;
struct TrayIconEvent;
}  // namespace tessaro::framework

namespace tessaro::window_behavior {

inline constexpr std::string_view kTrayId = "tessaro-main";
inline constexpr std::string_view kTrayTooltip = "Tessaro 云盘";
inline constexpr std::string_view kOpenItem = "open-tessaro";
inline constexpr std::string_view kQuitItem = "quit-tessaro";

// Builds the tray once, on the main thread (the setup hook): the application's icon, the tooltip, the
// open and quit items with their pictures, no menu on a left click. The app keeps it until the process
// ends. A bad picture fails the start; a desktop without a tray host (or a session bus) does not: the
// icon appears when a host does.
Status setup_tray(const framework::AppHandle& app);

// "open-tessaro": focus_main_window (WARN "托盘恢复主窗口失败" on failure); "quit-tessaro": quit_app.
void on_tray_menu_event(const framework::AppHandle& app, std::string_view item_id);
// A left double click: focus_main_window (WARN "双击托盘恢复主窗口失败"); anything else: nothing.
void on_tray_icon_event(const framework::AppHandle& app, const framework::TrayIconEvent& event);

}  // namespace tessaro::window_behavior
