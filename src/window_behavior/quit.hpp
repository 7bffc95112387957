// The program's own end: the quit routine (runs once, lets the updater install a pending package, exits
// with 0) and the run-event handler's rule for exit requests.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

namespace tessaro::framework {
class AppHandle;
class RunEvent;
}  // namespace tessaro::framework

namespace tessaro::window_behavior {

// The updater's install-on-exit step; the quit routine runs it and waits for it. It reports nothing: it
// logs its own failures. Set once by the setup hook; empty: nothing to install.
void set_install_on_exit(std::function<void()> hook);

// True from the first quit_app on; never reset.
bool quitting();

// Returns at once when a quit is already under way; otherwise runs the install step, asks the framework
// to exit with 0, runs its clean-up and ends the process with status 0. Any thread.
void quit_app(const framework::AppHandle& app);

// The command: quit_app; returns (and the command resolves null) only when a quit was already under way.
void exit_application(const framework::AppHandle& app);

// The routine's steps, separated from the process so the once-only rule can be tested.
struct QuitSteps {
  std::function<void()> install_on_exit;
  std::function<void()> request_exit;  // the framework's exit request with code 0
  std::function<void()> cleanup;       // the framework's clean-up before exit
  std::function<void()> end_process;   // status 0; does not return in the program
};
// Exchanges `flag` with true; when it was false, runs the steps in order and returns true.
bool run_quit(std::atomic<bool>& flag, const QuitSteps& steps);

enum class ExitDecision {
  Allow,  // let the framework end the process
  Quit,   // end through quit_app instead
};
// An exit request with a code (quit_app's 0, an update's restart) is let through. The framework raises one
// without a code only when the last window has closed, so window "main" is gone: it was closed before the
// page installed its close handler (nobody can be signed in yet), and the program quits rather than run on
// with no window, unless the quit routine has already started.
ExitDecision decide_exit_request(std::optional<int> code, bool quitting);

// The run-event handler handed to the framework's run.
void on_run_event(const framework::AppHandle& app, framework::RunEvent& event);

}  // namespace tessaro::window_behavior
