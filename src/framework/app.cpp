/*
 * Assembles the application, runs it on GTK's main loop and ends the process. AppBuilder::build
 * fills one shared AppCore, which every AppHandle points to; App::run then posts on_ready, which
 * creates the windows, runs the hooks and opens command serving. Requests that arrive earlier wait
 * in a queue and are dispatched once setup is done. Normal exits and restarts go through
 * request_exit on the main thread, where the `exiting` flag lets one request through to the
 * clean-up and then _exit or execv. Calls from other threads are posted to that thread, while the
 * window and state maps have their own mutexes.
 */
#include "framework/app.hpp"

#include <glib-unix.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <future>

#include <fmt/format.h>

#include "framework/app_core.hpp"
#include "framework/dev_trust.hpp"
#include "framework/main_thread.hpp"
#include "framework/paths.hpp"
#include "framework/plugins/core_plugins.hpp"
#include "framework/start_failure.hpp"
#include "log/log.hpp"

namespace tessaro::framework {

using detail::AppCore;
using detail::WindowCore;

// _exit skips exit handlers and stdio flushing, so the log and stderr are both flushed by hand
// first. The length goes in through %.*s because a string_view need not end in a zero byte.
void fatal(std::string_view message) {
  log::error(log::target::framework, "fatal", {{"error", std::string(message)}});
  log::flush();
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  ::_exit(101);
}

// ---- AppCore ----------------------------------------------------------------------------------------

namespace detail {

// The shared pointer is copied under the lock, so the window object outlives its removal from the
// map for as long as the caller holds it.
std::shared_ptr<WindowCore> AppCore::find_window(std::string_view label) {
  std::lock_guard lock(windows_mutex);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

std::shared_ptr<WindowCore> AppCore::window_of_view(WebKitWebView* view) {
  std::lock_guard lock(windows_mutex);
  for (const auto& [label, w] : windows)
    if (w->view == view) return w;
  return nullptr;
}

// A throwing handler is logged and swallowed, so that request_exit can go on to the clean-up and
// the end of the process.
void AppCore::raise(RunEvent& event) {
  if (!on_run_event) return;
  try {
    on_run_event(handle(), event);
  } catch (const std::exception& e) {
    log::error(log::target::framework, "run event handler threw", {{"error", e.what()}});
  }
}

// The order is a contract: windows exist before the plugins' on_ready, plugins are ready before
// setup, and the Ready event comes before any command is served.
void AppCore::on_ready() {
  auto app = handle();
  for (const auto& config : context.config.windows) {
    if (!config.create) continue;
    create_window(*this, config);
  }
  for (auto& plugin : plugins) plugin->on_ready(app);
  if (setup) {
    auto status = setup(app);
    if (!status.ok()) {
      const auto& error = status.error();
      // The raw source goes on a second line only when it adds something. An Io error has a fixed
      // text, so its detail follows; an Other error has no source, so its text stands alone.
      auto source = error.source_text();
      start_failed(fmt::format("the setup hook failed: {}", error.text()),
                   source && *source != error.text() ? fmt::format("{}\n{}", error.text(), *source) : error.text());
    }
  }
  RunEvent ready(RunEvent::Kind::Ready, std::nullopt);
  raise(ready);
  // The flag must be set before the queue is drained, or dispatch would put each request straight
  // back into `waiting`.
  serving_ipc = true;
  auto queued = std::move(waiting);
  waiting.clear();
  for (auto& w : queued) dispatch(std::move(w.request), std::move(w.responder));
}

// Each request is queued, rejected with a text, or taken over by a handler. A handler that returns
// false must leave the responder unanswered, because the not-found rejection follows.
void AppCore::dispatch(InvokeRequest request, Responder responder) {
  if (!serving_ipc) {
    waiting.push_back({std::move(request), std::move(responder)});
    return;
  }
  auto app = handle();
  try {
    std::string_view name = request.command;
    if (name.starts_with("plugin:")) {
      // 7 is the length of "plugin:". "plugin:window|close" leaves "window|close" with the bar at
      // 6, so the plugin is "window" and the command "close". "plugin:|close" and "plugin:window|"
      // have an empty half and are rejected.
      auto spec = name.substr(7);
      auto bar = spec.find('|');
      if (bar == std::string_view::npos || bar == 0 || bar + 1 == spec.size()) {
        responder.reject(command_not_found_text(name));
        return;
      }
      // Without an allow list every plugin command is refused. The check comes before the plugin
      // lookup, so an unlisted command gets the same answer whether or not its plugin exists.
      if (!context.allow_list || !context.allow_list->allows(request.window_label, request.origin, name)) {
        responder.reject(command_not_allowed_text(name, request.window_label, request.origin));
        return;
      }
      auto plugin_name = spec.substr(0, bar);
      auto command = std::string(spec.substr(bar + 1));
      for (auto& plugin : plugins) {
        if (plugin->name() != plugin_name) continue;
        if (plugin->invoke(app, command, request, responder)) return;
        // Only the first plugin of a name is asked; if it declines, the command counts as not
        // found.
        break;
      }
      responder.reject(command_not_found_text(name));
      return;
    }
    if (invoke && invoke(app, request, responder)) return;
    responder.reject(command_not_found_text(name));
  } catch (const std::exception& e) {
    // Exceptions never cross the bridge: the call fails with a plain text, the details go to the log.
    log::error(log::target::framework, "command handler threw", {{"command", request.command}, {"error", e.what()}});
    responder.reject(command_failed_text(request.command));
  }
}

// request_exit is called after the lock is released: it runs the program's event handler, which
// may look up windows and so take the same mutex. Windows that close while an exit is under way
// request nothing more.
void AppCore::window_destroyed(const std::shared_ptr<WindowCore>& window) {
  bool last = false;
  {
    std::lock_guard lock(windows_mutex);
    windows.erase(window->label);
    last = windows.empty();
  }
  if (last && !exiting.load()) request_exit(std::nullopt);
}

namespace {

// The pointers in argv refer to strings owned by the core, which must stay unchanged until execv.
// When no arguments were kept, the executable's path serves as argv[0]. execv returns only on
// failure, so each line after it handles a failed start.
[[noreturn]] void exec_self(const AppCore& app) {
  std::vector<char*> argv;
  for (const auto& a : app.options.args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(app.self_exe.c_str()));
  argv.push_back(nullptr);
  ::execv(app.self_exe.c_str(), argv.data());
  // errno is saved at once, before another call can overwrite it, and handed to the fallback,
  // which may prepare a second and last attempt.
  const int error = errno;
  if (app.if_restart_fails && app.if_restart_fails(error)) ::execv(app.self_exe.c_str(), argv.data());
  fatal(fmt::format("restart failed: cannot run {}: {}", app.self_exe, std::strerror(errno)));
}

}  // namespace

// Raises ExitRequested, then Exit, cleans up and ends the process. It returns only when an exit or
// clean-up has already begun.
void AppCore::request_exit(std::optional<int> code) {
  if (exiting.load()) return;
  RunEvent requested(RunEvent::Kind::ExitRequested, code);
  raise(requested);
  // The flag is tested again because the ExitRequested handler may have started a clean-up or
  // another exit; the exchange lets just one caller past.
  if (exiting.exchange(true)) return;
  RunEvent exit(RunEvent::Kind::Exit, code);
  raise(exit);
  cleanup();
  // An absent code never equals the restart code; it ends the process with status 0.
  if (code == kRestartExitCode) exec_self(*this);
  ::_exit(code.value_or(0));
}

// Plugins are cleaned up in reverse order of registration, so the framework's own, registered
// first, go last. A second thread that calls this meanwhile waits until the first run is finished.
void AppCore::cleanup() {
  std::call_once(cleanup_once, [this] {
    // From here on request_exit returns at once, so whoever calls cleanup_before_exit has to end
    // the process itself.
    exiting.store(true);
    for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
      // Each plugin has its own try block, so one failure does not skip the others. An exception
      // leaving call_once would also let the whole clean-up run again.
      try {
        (*it)->on_exit();
      } catch (const std::exception& e) {
        log::warn(log::target::framework, "plugin clean-up failed",
                  {{"plugin", std::string((*it)->name())}, {"error", e.what()}});
      }
    }
    // NOTE: nothing to do for the web data: WebKit's network process writes local storage itself when the
    // program's connection closes, also after _exit (checked by the whole-program tests).
    log::flush();
  });
}

}  // namespace detail

// ---- AppHandle ----------------------------------------------------------------------------------------

const context::AppContext& AppHandle::context() const { return core_->context; }
const std::vector<std::string>& AppHandle::args() const { return core_->options.args; }

std::optional<Window> AppHandle::window(std::string_view label) const {
  auto w = core_->find_window(label);
  if (!w) return std::nullopt;
  return Window(std::move(w));
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  std::lock_guard lock(core_->windows_mutex);
  for (const auto& [label, w] : core_->windows) out.emplace_back(w);
  return out;
}

// windows() returns a copy, so the mutex is not held during these calls. The first failure stops
// the loop, and windows already switched stay switched.
FwStatus AppHandle::set_taskbar_visible(bool visible) const {
  for (const auto& w : windows()) {
    auto status = w.set_taskbar_visible(visible);
    if (!status.ok()) return status;
  }
  return {};
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  emit_json_text(event, to_json_text(payload));
}
void AppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) const {
  emit_json_text(event, to_json_text(payload));
}
void AppHandle::emit_json_text(std::string_view event, std::string payload_json) const {
  // The task runs after this call has returned, so it owns a copy of the name behind the
  // string_view and a share of the core.
  main_thread::post([core = core_, e = Event{std::string(event), std::move(payload_json)}]() mutable {
    core->events.emit(std::move(e));
  });
}

ListenerId AppHandle::listen(std::string event, NativeListener listener) const {
  return core_->events.listen(std::move(event), std::move(listener));
}
void AppHandle::unlisten(ListenerId id) const { core_->events.unlisten(id); }

// emplace does not replace: a second object of the same type is refused with false, and the first
// stays.
bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> state) const {
  std::lock_guard lock(core_->state_mutex);
  return core_->state.emplace(type, std::move(state)).second;
}

// The key is the exact type given to manage(). An object managed as its base class is found under
// the base, not under the derived type.
std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->state.find(type);
  return it == core_->state.end() ? nullptr : it->second;
}

// These are borrowed pointers; the core owns the plugins.
std::vector<Plugin*> AppHandle::plugins() const {
  std::vector<Plugin*> out;
  for (auto& p : core_->plugins) out.push_back(p.get());
  return out;
}

AssetScope& AppHandle::asset_scope() const { return *core_->scope; }

// Plugins get an empty string during on_build, because build() starts the media route after those
// hooks.
std::string AppHandle::media_file_url(std::string_view path) const {
  return core_->media ? core_->media->file_url(path) : std::string();
}
std::string AppHandle::media_asset_url(std::string_view key) const {
  return core_->media ? core_->media->asset_url(key) : std::string();
}

// Worked out from the identifier rather than read from core->data_dir, which is still unset while
// on_build hooks run.
FwResult<std::filesystem::path> AppHandle::app_data_dir() const {
  return data_dir_for(core_->context.config.identity.identifier);
}
FwResult<std::filesystem::path> AppHandle::app_cache_dir() const {
  return cache_dir_for(core_->context.config.identity.identifier);
}

void AppHandle::post(std::function<void()> work) const { main_thread::post(std::move(work)); }

void AppHandle::exit(int code) const {
  // Posted even when already on the main thread, so the calling handler finishes before the exit
  // events are raised.
  main_thread::post([core = core_, code] { core->request_exit(code); });
}

void AppHandle::restart(std::function<bool(int)> if_start_fails) const {
  // Stored before the request, since exec_self reads it from the core when execv fails.
  core_->if_restart_fails = std::move(if_start_fails);
  if (main_thread::is_current()) {
    core_->request_exit(kRestartExitCode);
    // Reached when request_exit returned because an exit or clean-up was already under way; ending
    // here keeps the promise never to return.
    fatal("restart failed: the exit request did not end the process");
  }
  main_thread::post([core = core_] { core->request_exit(kRestartExitCode); });
  // pause() returns whenever a signal handler has run, hence the loop.
  for (;;) ::pause();  // the main thread replaces the process image
}

void AppHandle::cleanup_before_exit() const {
  // The main thread must run the clean-up directly: waiting for a posted task here would block the
  // very loop that has to run it.
  if (main_thread::is_current()) {
    core_->cleanup();
    return;
  }
  // From another thread: the clean-up touches the web views, so it runs on the main thread. Bounded, so
  // a caller on its way to ending the process is never stuck behind a busy loop.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  main_thread::post([core = core_, done] {
    core->cleanup();
    done->set_value();
  });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    log::warn(log::target::framework, "clean-up before exit did not finish in time");
}

// ---- App ----------------------------------------------------------------------------------------------

namespace {

// GLib calls this from the main loop, not inside the signal handler, so logging and taking locks
// are allowed here.
gboolean on_terminate_signal(gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  log::info(log::target::framework, "termination signal: exiting");
  core->request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void App::run(RunEventHandler on_event) {
  auto core = detail::CoreAccess::of(handle_);
  // Set before on_ready is posted, so that the handler is in place for the Ready event.
  core->on_run_event = std::move(on_event);
  // A session logout or kill(1) ends the program through the normal exit, so web data gets written.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_terminate_signal, core.get());
  // Posted rather than called, so start-up work runs once the main loop is turning.
  main_thread::post([core] { core->on_ready(); });
  gtk_main();
  // gtk_main returns only if something quits the loop; that case still goes through the normal
  // exit.
  core->request_exit(0);
  ::_exit(0);
}

// ---- AppBuilder ---------------------------------------------------------------------------------------

struct AppBuilder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  InvokeHandler invoke;
};

AppBuilder::AppBuilder() : parts_(std::make_unique<Parts>()) {}
// The destructor and moves are defaulted here because unique_ptr needs the complete Parts type to
// delete it, and the header only declares it.
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}

// The cheap checks come first, then the plugins' build hooks, the display, the folders, the key
// and the web parts. The hooks and plugins are moved out of the builder, so a builder serves one
// build.
FwResult<App> AppBuilder::build(context::AppContext context, AppOptions options) {
  main_thread::adopt_current_thread();
  if (!options.page_policy) return Error("no page policy was given");
  if (context.config.windows.empty()) return Error("the configuration has no window");
  if (!options.app_origin.ends_with("://localhost") || options.app_origin.size() == 12)
    return Error("the app origin must have the form <scheme>://localhost");
  if (options.main_window.empty() || options.bridge_global.empty())
    return Error("no main window label or bridge global was given");

  auto core = std::make_shared<AppCore>();
  core->context = std::move(context);
  core->options = std::move(options);
  core->setup = std::move(parts_->setup);
  core->invoke = std::move(parts_->invoke);
  // The framework's own plugins first (app, window, event), then the program's in its order.
  for (auto& p : make_core_plugins()) core->plugins.push_back(std::move(p));
  for (auto& p : parts_->plugins) core->plugins.push_back(std::move(p));
  parts_->plugins.clear();

  std::error_code ec;
  // Resolved now because Linux adds " (deleted)" to this link's target once the file is replaced
  // or removed, and a restart needs the plain path.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(fmt::format("cannot resolve the program's own path: {}", ec.message()));
  core->self_exe = exe.string();

  auto app = core->handle();
  // Plugins first: a second start hands over to the running program before anything heavy happens.
  for (auto& plugin : core->plugins) {
    // Hooks run before GTK is initialised and before the folders, invoke key and media route
    // exist, so they must not rely on any of these.
    auto status = plugin->on_build(app);
    if (!status.ok()) return Error(fmt::format("plugin {}: {}", plugin->name(), status.error().text()));
  }

  const auto& identity = core->context.config.identity;
  // The display before the folders: a start that fails from here on can say why in a dialog.
  // Moving and centring windows needs X11; Wayland gives clients no say over positions.
  gdk_set_allowed_backends("x11");
  // Like the allowed backends, the program name must be set before GTK starts, because GDK derives
  // the default window class from it.
  g_set_prgname(core->context.package.package_name.empty() ? "tessaro-desktop"
                                                           : core->context.package.package_name.c_str());
  g_set_application_name(identity.product_name.c_str());
  // Unlike gtk_init, this variant reports a missing display instead of ending the process, so
  // build can return the reason.
  if (!gtk_init_check(nullptr, nullptr)) return Error("cannot open the X11 display");

  auto data_dir = data_dir_for(identity.identifier);
  if (!data_dir.ok()) return data_dir.release_error();
  auto cache_dir = cache_dir_for(identity.identifier);
  if (!cache_dir.ok()) return cache_dir.release_error();
  core->data_dir = *data_dir;
  core->cache_dir = *cache_dir;
  for (const auto& dir : {core->data_dir, core->data_dir / "webview", core->cache_dir, core->cache_dir / "webview"}) {
    auto status = ensure_private_dir(dir);
    if (!status.ok()) return status.release_error();
  }

  std::array<unsigned char, 32> key{};
  // RAND_bytes returns 1 on success; with any other result the buffer must not be used as a key.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return Error("no random source for the invoke key");
  // Two digits per byte, zero-padded: 10 becomes "0a", and 32 bytes give 64 characters.
  for (auto b : key) core->invoke_key += fmt::format("{:02x}", b);

  auto media =
      MediaRoute::start({.scope = core->scope, .assets = core->context.assets, .app_origin = core->options.app_origin});
  if (!media.ok()) return media.release_error();
  core->media = media.release_value();

  auto web = detail::create_web_context(*core);
  if (!web.ok()) return web.release_error();
  detail::start_development_trust(*core);
  // The sink is stored inside the core, so a shared pointer here would make the core own itself
  // and never be freed.
  core->events.set_page_sink([weak = std::weak_ptr<AppCore>(core)](const Event& event) {
    if (auto c = weak.lock()) detail::deliver_to_page(*c, event);
  });
  return App(std::move(app));
}

}  // namespace tessaro::framework
