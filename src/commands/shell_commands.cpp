/*
 * Serves small commands that need no task: two work on AppState, one checks a scheme before
 * handing it to the registrar.
 */
#include "commands/shell_commands.hpp"

#include "log/log.hpp"

namespace tessaro::commands {

std::string device_id(const AppState& state) { return state.device_id; }

void sso_cancel(AppState& state, const std::optional<std::string>& sign_in_id) {
  state.sso_sign_ins.cancel(sign_in_id);
}

bool is_valid_desktop_scheme(std::string_view scheme) {
  // Emptiness is tested first because front() on an empty view is undefined. "my-app2" passes;
  // "2app", "App" and "a_b" do not.
  if (scheme.empty() || scheme.front() < 'a' || scheme.front() > 'z') return false;
  for (char c : scheme.substr(1)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status register_desktop_scheme(const std::string& scheme, const SchemeRegistrar& registrar) {
  if (!is_valid_desktop_scheme(scheme)) return AppError::other("DESKTOP_SCHEME_INVALID");
  auto registered = registrar(scheme);
  // A refusal is only logged and control falls through to success.
  if (!registered.ok()) {
    log::warn(log::target::commands, "深链 scheme 运行时登记失败（macOS 靠安装包注册，属预期）",
              {{"error", registered.error().text()}, {"scheme", scheme}});
  }
  return {};
}

}  // namespace tessaro::commands
