// One sign-in run: loopback listener, discovery, key set, PKCE, browser, callback, code exchange,
// ID-token checks and the hand-off of the tokens to the service.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "sso/browser.hpp"
#include "sso/callback.hpp"

namespace tessaro::sso {

// The values the front end passes, from its edition record.
struct SignInRequest {
  std::string issuer;         // must equal the discovery document's issuer byte for byte
  std::string discovery_url;  // fetched unchanged
  std::string client_id;      // public client: no secret
  std::string api_base;       // trailing "/" removed before "/auth/oidc/desktop"
  std::string desktop_scheme;
  bool reauthorize = false;  // prompt=consent
  std::string sign_in_id;    // the page's name for this sign-in (empty: none); a cancel may name it
};

using BrowserOpener = std::function<Result<void, std::string>(const std::string& url)>;

struct FlowOptions {
  CallbackLimits callback;
  BrowserOpener open_browser = open_in_default_browser;
};

// The sign-in client: no redirects, 15 s to connect, 30 s for each whole request, built-in roots.
net::ClientOptions sign_in_client_options();

// Writes the WARN record "Quillmere OIDC 桌面授权失败" with the failure in `error` and gives
// "SSO_DESKTOP_LOGIN_FAILED".
AppError log_sso_failure(std::string_view failure);

// "404 Not Found"; "<unknown status code>" stands for the phrase of a number without one.
std::string status_with_reason(std::uint16_t status);

// The hand-off answer: JSON (any value) or Http; then 2xx is the result, any other status the body's text
// member `code`, else "SSO_DESKTOP_LOGIN_FAILED".
Result<nlohmann::json> handoff_outcome(const net::Response& response, std::string_view url);

// "{apiBase without trailing slashes}/auth/oidc/desktop".
std::string handoff_url(std::string_view api_base);

// The arguments are the caller's and must outlive the await.
rt::Task<Result<nlohmann::json>> run_sso_flow(const SignInRequest& request, const FlowOptions& options);

}  // namespace tessaro::sso
