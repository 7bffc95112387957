// Window "main": the look-up every window operation starts from, bringing it back (every activation from
// outside ends here) and hiding it to the tray.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "framework/window.hpp"

namespace tessaro::framework {
class AppHandle;
}

namespace tessaro::window_behavior {

inline constexpr std::string_view kMainWindowLabel = "main";
// The error of every operation on a window that is gone.
inline constexpr std::string_view kNoMainWindow = "主窗口不存在";

std::optional<framework::Window> main_window(const framework::AppHandle& app);

// Taskbar presence on, show, unminimize, focus; stops at the first failure (Other with the framework's
// text). Logs nothing: callers log their own WARN. `startup_id` (a second start's DESKTOP_STARTUP_ID) lets
// the window manager treat the activation as the user's own. Any thread.
Status focus_main_window(const framework::AppHandle& app, std::optional<std::string> startup_id = std::nullopt);

// The command: taskbar presence off, then hide. The page keeps running. Without a tray icon on show (no
// tray host on the desktop) the window is minimised to the taskbar instead. Any thread.
Status hide_to_tray(const framework::AppHandle& app);

}  // namespace tessaro::window_behavior
