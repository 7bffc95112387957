// The small commands that live in the dispatcher: device_id, sso_cancel, register_desktop_scheme.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "state/app_state.hpp"

namespace tessaro::commands {

std::string device_id(const AppState& state);

// Without an id: sets the sign-in cancel value, whether or not a sign-in watches it. With the id a
// sign-in was started with: ends that sign-in alone (running or waiting), nothing once it is over.
void sso_cancel(AppState& state, const std::optional<std::string>& sign_in_id = std::nullopt);

// Non-empty, a-z first, then a-z, 0-9 or '-'.
bool is_valid_desktop_scheme(std::string_view scheme);

// Asks the deep-link facility to register the scheme at run time. The facility refuses run-time
// registration (the installed .desktop file declares the scheme), which is logged at WARN and not an error
// for the caller; only an invalid scheme rejects ("DESKTOP_SCHEME_INVALID").
using SchemeRegistrar = std::function<Status(std::string_view scheme)>;
Status register_desktop_scheme(const std::string& scheme, const SchemeRegistrar& registrar);

}  // namespace tessaro::commands
