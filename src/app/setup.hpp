// The setup hook: runs once on the main thread when the event loop is ready and window "main" exists.
// Prepares the app data folder, the database, the device id, the shared HTTP client and AppState, then the
// window, tray and deep-link behaviour. Any failure ends the start with its display text.
#pragma once

#include "error/result.hpp"
#include "framework/app.hpp"

namespace tessaro::app {

Status setup_app(const framework::AppHandle& app);

}  // namespace tessaro::app
