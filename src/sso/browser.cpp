#include "sso/browser.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include "sso/url.hpp"

namespace tessaro::sso {

Result<void, std::string> open_in_default_browser(const std::string& url) {
  if (!is_https(url)) return std::string("refusing to open a non-https authorization address");
  // NOTE: GIO asks the desktop which program handles https (mimeapps.list and the installed .desktop files)
  // and starts it itself, so "opened" means a browser was found and started: with none, or when it cannot
  // be started, the sign-in fails now instead of waiting minutes for a callback that never comes. The
  // address goes to the handler as one argument; no shell sees it.
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = fmt::format("no browser could be started for https addresses: {}",
                                   error && error->message ? error->message : "unknown error");
    g_clear_error(&error);
    return text;
  }
  return {};
}

}  // namespace tessaro::sso
