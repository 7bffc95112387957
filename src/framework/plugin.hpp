// A plugin: a named group of "plugin:<name>|<command>" commands plus hooks into the app's life.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/error.hpp"

namespace tessaro::framework {

class AppHandle;
struct InvokeRequest;
class Responder;

// Another start of the program while it runs, handed over by the single-instance plugin.
struct SecondStart {
  std::vector<std::string> args;  // its argv
  std::string cwd;
  std::string startup_id;  // its DESKTOP_STARTUP_ID, for focusing without stealing ("" when none)
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  // The <name> of its commands ("dialog", "shell").
  virtual std::string_view name() const = 0;
  // While the app is built, in registration order, before any window exists. A plugin may end the process
  // here (a second start hands over to the running one); a failure fails the build.
  virtual FwStatus on_build(const AppHandle&) { return {}; }
  // On the main thread when the loop is ready, after the windows exist and before the setup hook runs.
  virtual void on_ready(const AppHandle&) {}
  // A command that passed the permission check, on the main thread. Returns false when the plugin has no
  // such command (the call is then rejected as not found); true means it took over the responder.
  virtual bool invoke(const AppHandle&, std::string_view /*command*/, InvokeRequest&, Responder&) { return false; }
  // Another start was handed to this process (main thread), before the program's own callback runs.
  virtual void on_second_start(const AppHandle&, const SecondStart&) {}
  // Clean-up before the process exits, in reverse registration order. Any thread; at most once.
  virtual void on_exit() {}
};

}  // namespace tessaro::framework
