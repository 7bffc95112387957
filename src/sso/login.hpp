// A whole sign-in as the command runs it: one sign-in at a time, the cancel signal raced
// against the run, and the main window brought back afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "sso/flow.hpp"
#include "sso/sign_ins.hpp"

namespace tessaro::sso {

// Brings window "main" back after a sign-in: show, unminimize, focus, stopping at the first failing step
// (no taskbar step). Gives the framework's error text when a step failed; nothing when all went well or
// there is no window. Runs the window calls on the main thread.
using RestoreMainWindow = std::function<rt::Task<std::optional<std::string>>()>;

// The scheme has passed the desktop scheme rule (the command checks it first). Takes `lock`, resets and
// watches the cancel signal through `sign_ins`, and runs the flow against a cancel ("SSO_CANCELLED" when
// that comes first; the flow is dropped where it stands, closing its port). A sign-in whose id a cancel
// named while it waited for the lock ends "SSO_CANCELLED" without running. Then the window step, then the
// lock is released.
rt::Task<Result<nlohmann::json>> login(rt::AsyncMutex& lock, SignIns& sign_ins, SignInRequest request,
                                       RestoreMainWindow restore_window, FlowOptions options = {});

}  // namespace tessaro::sso
