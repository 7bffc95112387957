/*
 * Checks the scheme with the test that run-time registration also uses, then runs the sign-in
 * against the `sso_sign_ins` that sso_cancel acts on.
 */
#include "commands/sso_commands.hpp"

#include "commands/shell_commands.hpp"

namespace tessaro::commands {

rt::Task<Result<nlohmann::json>> sso_login(AppState& state, sso::SignInRequest args,
                                           sso::RestoreMainWindow restore_window) {
  if (!is_valid_desktop_scheme(args.desktop_scheme)) co_return AppError::other("DESKTOP_SCHEME_INVALID");
  co_return co_await sso::login(state.sso_lock, state.sso_sign_ins, std::move(args), std::move(restore_window));
}

}  // namespace tessaro::commands
