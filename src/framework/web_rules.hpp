// The rules that fence in the page: who may call commands, where the view may navigate, which addresses
// may leave the program for the system browser. Pure functions, so they are tested without a display.
#pragma once

#include "framework/internal_only.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::framework {

// Request header carrying the per-launch key that only the main window's bridge knows.
inline constexpr std::string_view kInvokeKeyHeader = "tessaro-invoke-key";

enum class IpcCaller {
  Allowed,
  NotMainWindow,  // another view, or none
  ForeignOrigin,  // Origin missing or not the app origin (other sites, sandboxed or data: frames)
  BadKey,         // the app origin without the bridge's key: a frame that is not the top frame
};

struct IpcCallerInfo {
  bool from_main_window = false;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> key;
};

IpcCaller check_ipc_caller(const IpcCallerInfo& caller, std::string_view app_origin, std::string_view expected_key);
std::string ipc_refusal_text(IpcCaller verdict);

enum class Navigation { Allow, OpenInBrowser, Refuse };

// Navigations inside the view: the app origin ("tessaro://localhost") and blank frames only. A user's click on an
// http(s) link, or an http(s) window the user asked for, goes to the system browser instead.
Navigation navigation_verdict(std::string_view uri, std::string_view app_origin, bool new_window, bool user_gesture);

// An absolute http or https address with a host, and nothing that a shell or launcher could misread.
bool is_web_url(std::string_view url);

}  // namespace tessaro::framework
