/*
 * Turns facts about a request or a navigation into a verdict; nothing is kept between calls, and
 * acting on the verdict is left to the caller. A command's caller goes through three tests in a
 * fixed order, and the first that fails names the refusal that ipc_refusal_text puts into words. A
 * navigation is tested as a web address first and against the app origin after that.
 */
#include "framework/web_rules.hpp"

#include <glib.h>
#include <openssl/crypto.h>

namespace tessaro::framework {
namespace {

// The prefix must be in lower case: only the text is folded, and only A to Z, whatever the locale.
bool starts_with_icase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

IpcCaller check_ipc_caller(const IpcCallerInfo& caller, std::string_view app_origin, std::string_view expected_key) {
  if (!caller.from_main_window) return IpcCaller::NotMainWindow;
  if (!caller.origin || *caller.origin != app_origin) return IpcCaller::ForeignOrigin;
  // An empty expected key refuses every caller, even one that sends an empty key. Sizes are
  // compared first because CRYPTO_memcmp reads the same count from both sides.
  if (!caller.key || caller.key->size() != expected_key.size() || expected_key.empty() ||
      CRYPTO_memcmp(caller.key->data(), expected_key.data(), expected_key.size()) != 0)
    return IpcCaller::BadKey;
  return IpcCaller::Allowed;
}

std::string ipc_refusal_text(IpcCaller verdict) {
  switch (verdict) {
    case IpcCaller::Allowed: return "";
    case IpcCaller::NotMainWindow: return "ipc refused: only the main window may call commands";
    case IpcCaller::ForeignOrigin: return "ipc refused: only the app origin may call commands";
    case IpcCaller::BadKey: return "ipc refused: only the top frame of the app may call commands";
  }
  return "ipc refused";
}

Navigation navigation_verdict(std::string_view uri, std::string_view app_origin, bool new_window, bool user_gesture) {
  bool app = uri == app_origin ||
             (uri.starts_with(app_origin) && uri.size() > app_origin.size() &&
              (uri[app_origin.size()] == '/' || uri[app_origin.size()] == '?' || uri[app_origin.size()] == '#'));
  // Comes before the new_window test, so a clicked link that wants a new window still reaches the
  // browser.
  if (is_web_url(uri)) return user_gesture ? Navigation::OpenInBrowser : Navigation::Refuse;
  if (new_window) return Navigation::Refuse;
  if (app) return Navigation::Allow;
  // Frames the page builds itself; they get no bridge and cannot pass the ipc check.
  if (uri == "about:blank" || uri == "about:srcdoc") return Navigation::Allow;
  return Navigation::Refuse;
}

bool is_web_url(std::string_view url) {
  if (!starts_with_icase(url, "http://") && !starts_with_icase(url, "https://")) return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;  // controls and blanks never belong in an address
  std::string text(url);
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, &error);
  if (!parsed) {
    g_clear_error(&error);
    return false;
  }
  const char* host = g_uri_get_host(parsed);
  bool ok = host && *host;
  g_uri_unref(parsed);
  return ok;
}

}  // namespace tessaro::framework
