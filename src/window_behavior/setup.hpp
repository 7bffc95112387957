// The window part of the setup hook.
#pragma once

#include "error/result.hpp"

namespace tessaro::framework {
class AppHandle;
}

namespace tessaro::window_behavior {

// In order: when window "main" exists, its frame minimum from the first window record and the display
// watcher; the tray; the deep-link subscription. Main thread; a failure aborts the start.
Status setup_window_behavior(const framework::AppHandle& app);

}  // namespace tessaro::window_behavior
