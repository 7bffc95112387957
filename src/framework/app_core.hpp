// Internal: the app's state behind AppHandle and Window. Only the framework's .cpp files include this
// (it pulls in GTK and WebKit).
#pragma once

#include "framework/internal_only.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "framework/drag_tracker.hpp"
#include "framework/event_hub.hpp"
#include "framework/ipc.hpp"
#include "framework/media_route.hpp"
#include "framework/web_rules.hpp"

namespace tessaro::framework::detail {

struct AppCore;

// A window and its view. The GTK pointers are touched on the main thread only; `alive` may be read
// anywhere and turns false once when the window is destroyed.
struct WindowCore {
  std::string label;
  std::weak_ptr<AppCore> app;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<bool> alive{true};

  // The last mouse press on the page: start_dragging hands it to the window manager.
  struct Press {
    guint button = 0;
    gint x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press;
  PhysicalSize last_inner_size;  // for "window://resized"
  DragTracker drag;
  bool close_allowed = false;  // set by destroy(): the next delete-event is not the user's
  // When the view's web process last ended abnormally (main thread): a second end within a minute is a loop.
  std::optional<std::chrono::steady_clock::time_point> last_web_process_end;
};

// One command request waiting for the end of the setup hook.
struct WaitingRequest {
  InvokeRequest request;
  Responder responder;
};

struct AppCore : std::enable_shared_from_this<AppCore> {
  context::AppContext context;
  AppOptions options;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  InvokeHandler invoke;
  RunEventHandler on_run_event;

  EventHub events;
  std::shared_ptr<AssetScope> scope = std::make_shared<AssetScope>();
  std::unique_ptr<MediaRoute> media;
  std::string invoke_key;                     // per launch; only the bridge of the main window's top frame knows it
  std::string self_exe;                       // resolved at start: a restart runs this file again
  std::function<bool(int)> if_restart_fails;  // set by restart() before the exit request
  std::filesystem::path data_dir, cache_dir;

  WebKitWebContext* web_context = nullptr;  // main thread

  std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;

  bool serving_ipc = false;             // main thread
  std::vector<WaitingRequest> waiting;  // main thread
  std::atomic<bool> exiting{false};
  std::once_flag cleanup_once;

  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  std::shared_ptr<WindowCore> find_window(std::string_view label);
  std::shared_ptr<WindowCore> window_of_view(WebKitWebView* view);

  // Main thread.
  void on_ready();
  void dispatch(InvokeRequest request, Responder responder);
  void request_exit(std::optional<int> code);
  void raise(RunEvent& event);
  void window_destroyed(const std::shared_ptr<WindowCore>& window);
  void cleanup();
};

// The framework's own way from a handle to its core (AppHandle keeps it from the program).
struct CoreAccess {
  static const std::shared_ptr<AppCore>& of(const AppHandle& app) { return app.core_; }
};

// window.cpp: builds the window and view of a window record (main thread).
std::shared_ptr<WindowCore> create_window(AppCore& app, const context::WindowConfig& config);
// webview.cpp: the web context with its schemes (main thread, at build).
FwStatus create_web_context(AppCore& app);
WebKitWebView* create_web_view(AppCore& app, const std::shared_ptr<WindowCore>& window);
// Delivers one event to the main window's page.
void deliver_to_page(AppCore& app, const Event& event);
// Whether this run accepts WebKitWebDriver (automation builds started with the flag).
bool automation_enabled(const AppCore& app);
// Opens an http(s) address in the system browser (shell.cpp).
FwStatus open_in_browser(std::string_view url);

}  // namespace tessaro::framework::detail
