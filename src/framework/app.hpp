// The app: built once from plugins, hooks and the application context, then run on GTK's main loop.
//
//   auto app = TRY(AppBuilder()
//                      .plugin(std::make_unique<SingleInstancePlugin>(on_second_start))
//                      .setup(setup_app)
//                      .invoke_handler(dispatch)
//                      .build(std::move(context), {.page_policy = ..., .args = argv}));
//   app.run(on_run_event);  // never returns
//
// Run events, in order: Ready (after the main window is created from its record and the setup hook has
// run; only then are command requests served), ExitRequested (with a code from exit()/restart(); without a
// code when the last window has closed), Exit (right before clean-up and the end of the process). The process always
// ends with flushed logs and _exit (or execv for a restart): no destructors race live threads.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "framework/asset_scope.hpp"
#include "framework/error.hpp"
#include "framework/events.hpp"
#include "framework/plugin.hpp"
#include "framework/window.hpp"

namespace tessaro::context {
struct AppContext;
}

namespace tessaro::framework {

namespace detail {
struct AppCore;
struct CoreAccess;
}  // namespace detail

struct InvokeRequest;
class Responder;

// The exit code of a restart's exit request (the largest 32-bit signed integer).
inline constexpr int kRestartExitCode = 2147483647;

class RunEvent {
 public:
  enum class Kind { Ready, ExitRequested, Exit };
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  // ExitRequested: the code of exit()/restart(); nothing when the framework asks on its own.
  std::optional<int> exit_code() const { return code_; }

 private:
  Kind kind_;
  std::optional<int> code_;
};

// The web app's policy for one served asset: (asset key, nonces placed in the page, the media route's
// origin to add to img-src and media-src) -> the Content-Security-Policy header's text.
using PagePolicy = std::function<std::string(std::string_view key, std::span<const std::string> nonces,
                                             std::string_view media_origin)>;

struct AppOptions {
  PagePolicy page_policy;  // required
  // The app's own names, all required. The embedded web app is served from `app_origin`, which has the form
  // "<scheme>://localhost"; the window of label `main_window` holds the page that may call commands; the
  // page's bridge is the global of name `bridge_global`.
  std::string app_origin;
  std::string main_window;
  std::string bridge_global;
  std::vector<std::string> args;  // the process's argv (kept for restart and plugins)
  // Accept WebKitWebDriver control. Honoured only in builds made with TESSARO_AUTOMATION.
  bool automation = false;
};

// A handle to the running app; cheap to copy, usable from any thread unless a method says otherwise.
class AppHandle {
 public:
  const context::AppContext& context() const;
  const std::vector<std::string>& args() const;

  // Windows.
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // The taskbar presence of every window (the dock-icon switch of other platforms).
  FwStatus set_taskbar_visible(bool visible) const;

  // Events to the page and to native listeners; delivered on the main thread, in emit order.
  void emit(std::string_view event, const nlohmann::json& payload) const;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) const;
  void emit_json_text(std::string_view event, std::string payload_json) const;
  // A native listener, called on the main thread for every event of this name (from any source).
  ListenerId listen(std::string event, NativeListener listener) const;
  void unlisten(ListenerId id) const;

  // Managed state: one shared object per type.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_any(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  // The managed object of this type, or null.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(typeid(T)));
  }

  // A registered plugin of this type, or null.
  template <class P>
  P* plugin() const {
    for (auto* p : plugins())
      if (auto* found = dynamic_cast<P*>(p)) return found;
    return nullptr;
  }

  // Local files the page may load by address (asset:// and the media route).
  AssetScope& asset_scope() const;
  // The media route's address for an admitted file or an embedded media asset ("" before the route runs).
  std::string media_file_url(std::string_view path) const;
  std::string media_asset_url(std::string_view key) const;

  // Per-user folders named after the identifier: $XDG_DATA_HOME/<id>, $XDG_CACHE_HOME/<id>.
  FwResult<std::filesystem::path> app_data_dir() const;
  FwResult<std::filesystem::path> app_cache_dir() const;

  // Runs `work` on the main thread (queued; in order with other posted work).
  void post(std::function<void()> work) const;

  // Asks to exit with this code: ExitRequested (not preventable), Exit, clean-up, end of process. Posts
  // to the main thread and returns; the process ends there.
  void exit(int code) const;
  // Exit with kRestartExitCode, then start the executable resolved at start-up again with the same args.
  // Never returns: off the main thread the caller waits until the process image is replaced. When the
  // executable cannot be started, `if_start_fails` (given errno) may put a runnable one in its place and
  // answer true: it is then started once more.
  [[noreturn]] void restart(std::function<bool(int)> if_start_fails = {}) const;
  // Plugin clean-up, web data flushed, logs flushed. Runs once; later calls return at once. Any thread.
  void cleanup_before_exit() const;

  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

 private:
  friend struct detail::CoreAccess;
  bool manage_any(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::vector<Plugin*> plugins() const;
  std::shared_ptr<detail::AppCore> core_;
};

using SetupHook = std::function<Status(const AppHandle&)>;
// The program's command dispatcher (ipc.hpp has the request and responder). Returns false for a name it does
// not handle (the framework then rejects the call with its not-found text). Returning true means it took
// over the responder: it answers now or later, from any thread. Runs on the main thread, only after the
// setup hook has returned.
using InvokeHandler = std::function<bool(const AppHandle& app, InvokeRequest& request, Responder& responder)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;

class App {
 public:
  AppHandle handle() const { return handle_; }
  // Runs the main loop on the calling thread (the one that built the app). Never returns.
  [[noreturn]] void run(RunEventHandler on_event);

  explicit App(AppHandle handle) : handle_(std::move(handle)) {}

 private:
  AppHandle handle_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;
  AppBuilder& operator=(AppBuilder&&) noexcept;

  // Plugins in the order given; their on_build hooks run in this order.
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // Replaces the default setup hook (which does nothing).
  AppBuilder& setup(SetupHook hook);
  // Replaces the default invoke handler (which handles no command).
  AppBuilder& invoke_handler(InvokeHandler handler);

  // On the thread that will run the loop: the display, the web context, the schemes, the media route,
  // then the plugins' build hooks. Fails with the reason; nothing is shown to the user.
  FwResult<App> build(context::AppContext context, AppOptions options);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// Ends the process after a failure nothing can recover from: the message goes to the log and to standard
// error, logs are flushed, and the process exits with status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tessaro::framework
