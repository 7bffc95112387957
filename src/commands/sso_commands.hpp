// Command body of the sign-in `sso_login` (a task); `sso_cancel` lives with the inline shell commands.
#pragma once

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "runtime/runtime.hpp"
#include "sso/login.hpp"
#include "state/app_state.hpp"

namespace tessaro::commands {

// Arguments {issuer, discoveryUrl, clientId, apiBase, desktopScheme, reauthorize}, already type-checked by
// the dispatcher. A desktop scheme that fails is_valid_desktop_scheme rejects at once with
// "DESKTOP_SCHEME_INVALID" (no lock, no cancel signal, no window step). Resolves with the service's answer
// to the hand-off, unchanged; rejects with error_text. `restore_window` brings window "main" back when the sign-in ends
// (see sso::RestoreMainWindow).
rt::Task<Result<nlohmann::json>> sso_login(AppState& state, sso::SignInRequest args,
                                           sso::RestoreMainWindow restore_window);

}  // namespace tessaro::commands
