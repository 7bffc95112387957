/*
 * Ends the process once, whichever caller asks first. quit_app supplies the real actions and
 * run_quit orders them behind g_quitting; on_run_event sends an exit request without a code down
 * the same path. The install hook is read when quit_app is called, so it has to be set before
 * then.
 */
#include "window_behavior/quit.hpp"

#include <unistd.h>

#include <mutex>

#include "framework/app.hpp"
#include "log/log.hpp"

namespace tessaro::window_behavior {
namespace {

std::atomic<bool> g_quitting{false};
std::mutex g_install_mutex;
std::function<void()> g_install_on_exit;

std::function<void()> install_hook() {
  // Returns a copy, so the hook runs after the mutex is released.
  std::lock_guard lock(g_install_mutex);
  return g_install_on_exit;
}

}  // namespace

void set_install_on_exit(std::function<void()> hook) {
  std::lock_guard lock(g_install_mutex);
  g_install_on_exit = std::move(hook);
}

bool quitting() { return g_quitting.load(); }

bool run_quit(std::atomic<bool>& flag, const QuitSteps& steps) {
  // The exchange is atomic, so of several threads calling at once just one sees false and goes on.
  if (flag.exchange(true)) return false;
  if (steps.install_on_exit) steps.install_on_exit();
  if (steps.request_exit) steps.request_exit();
  if (steps.cleanup) steps.cleanup();
  if (steps.end_process) steps.end_process();
  return true;
}

void quit_app(const framework::AppHandle& app) {
  run_quit(g_quitting, {
                           .install_on_exit = install_hook(),
                           .request_exit = [&app] { app.exit(0); },
                           .cleanup = [&app] { app.cleanup_before_exit(); },
                           .end_process =
                               [] {
                                 // _exit skips static destructors and atexit handlers, so the log
                                 // has to be flushed first.
                                 log::flush();
                                 ::_exit(0);
                               },
                       });
}

void exit_application(const framework::AppHandle& app) { quit_app(app); }

ExitDecision decide_exit_request(std::optional<int> code, bool quitting) {
  // Tests whether a code is present, not its value: 0 is let through.
  return code || quitting ? ExitDecision::Allow : ExitDecision::Quit;
}

void on_run_event(const framework::AppHandle& app, framework::RunEvent& event) {
  if (event.kind() != framework::RunEvent::Kind::ExitRequested) return;
  if (decide_exit_request(event.exit_code(), quitting()) == ExitDecision::Allow) return;
  log::info(log::target::window_behavior, "主窗口在页面接管关闭前被关闭，程序退出");
  quit_app(app);
}

}  // namespace tessaro::window_behavior
