/*
 * Hands a web address to the desktop's default handler and turns the outcome into the command's
 * answer. ShellPlugin only reads the argument; the address check sits in open_in_browser, so a
 * direct caller of that function gets it too.
 */
#include "framework/plugins/shell.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include "framework/app_core.hpp"
#include "framework/args.hpp"
#include "framework/web_rules.hpp"

namespace tessaro::framework {

namespace detail {

FwStatus open_in_browser(std::string_view url) {
  // Checked before the launch, which would otherwise start whatever handler the desktop has for
  // another scheme, such as file or mailto.
  if (!is_web_url(url)) return Error(fmt::format("only http and https addresses can be opened: {}", url));
  // The desktop's handler for the scheme is launched directly, with the address as one argument: no shell.
  std::string text(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return Error(fmt::format("cannot open {} in the browser: {}", url, message));
  }
  return {};
}

}  // namespace detail

bool ShellPlugin::invoke(const AppHandle&, std::string_view command, InvokeRequest& request, Responder& responder) {
  if (command != "open") return false;
  auto path = arg<std::string>(request, "path");
  if (!path.ok()) {
    responder.reject(path.error().text);
    return true;
  }
  auto status = detail::open_in_browser(*path);
  if (status.ok()) responder.resolve(nullptr);
  else responder.reject(status.error().text());
  return true;
}

}  // namespace tessaro::framework
