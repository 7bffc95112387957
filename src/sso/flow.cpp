/*
 * Takes one desktop sign-in from an unused loopback port to the service's answer, as a single
 * coroutine that stops at the first step that fails. Provider metadata and keys are fetched and
 * checked before the browser opens; the code that comes back is then exchanged for tokens, the ID
 * token is verified, and the tokens are posted to the service. State, nonce and PKCE verifier are
 * locals made just before the browser step and consumed by later ones, so the order of steps is
 * part of the protocol. Failures leave either through log_sso_failure, which hides the detail
 * behind one code, through from_http_error, or as a specific AppError.
 */
#include "sso/flow.hpp"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "log/log.hpp"
#include "sso/oidc.hpp"
#include "sso/url.hpp"

namespace tessaro::sso {
namespace {

using namespace std::chrono_literals;

// Redirects are not followed by the sign-in client, so a 302 arrives here as an ordinary status
// and counts as failure.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// A failure of ours shaped as an HTTP client error, for the paths that report through from_http_error.
net::HttpError local_http_error(std::string message, std::string_view url) {
  net::HttpError error;
  error.message = std::move(message);
  // The address is redacted before it enters the error, because the error travels on to whoever
  // reports it.
  error.url = net::redact_url(url);
  return error;
}

// Numbers without a phrase here, such as 306 or 299, give nothing and leave the wording to
// status_with_reason. The views point at string literals, so they stay valid after the return.
std::optional<std::string_view> reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

// GET of a provider document (the key set) that must answer 2xx with JSON.
rt::Task<Result<nlohmann::json, std::string>> fetch_provider_json(net::HttpClient& client, const std::string& url) {
  // Failures are plain texts rather than AppError, so run_sso_flow can put "key set: " in front
  // and log them. The address comes out of the provider's metadata, not from the caller, which is
  // why it gets its own check before anything is sent.
  if (!is_https_or_loopback(url)) co_return fmt::format("refusing a provider address that is not https: {}", url);
  net::Request request{.method = "GET", .url = url};
  auto response = co_await client.send(std::move(request));
  if (!response.ok()) co_return response.error().display();
  if (!is_success(response->head.status))
    co_return fmt::format("HTTP {} at {}", status_with_reason(response->head.status), net::redact_url(url));
  // With exceptions switched off, malformed JSON comes back as a discarded value, which has to be
  // tested before the result is used.
  auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (json.is_discarded()) co_return fmt::format("answer of {} is not JSON", net::redact_url(url));
  co_return json;
}

}  // namespace

net::ClientOptions sign_in_client_options() {
  net::ClientOptions options;
  options.connect_timeout = 15s;
  options.total_timeout = 30s;
  // A 3xx comes back as a plain response and is refused by the status checks. Following it would
  // send requests to an address that has not passed is_https_or_loopback, and the later requests
  // carry the code, the verifier and the tokens.
  options.follow_redirects = false;
  options.trust = net::ClientOptions::Trust::BuiltInRoots;
  options.use_system_proxy = true;
  return options;
}

// Whatever the text says, the caller receives the same code; the detail is in the log record
// alone. Outcomes that need a code of their own therefore bypass this function.
AppError log_sso_failure(std::string_view failure) {
  log::warn(log::target::sso, "Quillmere OIDC 桌面授权失败", {{"error", std::string(failure)}});
  return AppError::other("SSO_DESKTOP_LOGIN_FAILED");
}

std::string status_with_reason(std::uint16_t status) {
  return fmt::format("{} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

// Shortens the view, not the caller's string: a base ending in "/api//" gives
// "/api/auth/oidc/desktop" at its end.
std::string handoff_url(std::string_view api_base) {
  while (!api_base.empty() && api_base.back() == '/') api_base.remove_suffix(1);
  return fmt::format("{}/auth/oidc/desktop", api_base);
}

// The body is parsed before the status is looked at, so a 502 with an HTML page becomes an HTTP
// error, and so does a 204 with an empty body. A 403 with {"code":"X"} becomes the AppError X.
Result<nlohmann::json> handoff_outcome(const net::Response& response, std::string_view url) {
  auto json = nlohmann::json::parse(response.body, nullptr, false);
  if (json.is_discarded()) {
    auto error = local_http_error("hand-off answer is not JSON", url);
    // The status goes in as a cause, since the message itself speaks only of the body.
    error.causes.push_back(fmt::format("HTTP {}", status_with_reason(response.head.status)));
    return from_http_error(std::move(error));
  }
  if (is_success(response.head.status)) return json;
  if (json.is_object()) {
    // A missing code, or one that is a number or null, falls through to the general code below.
    auto code = json.find("code");
    if (code != json.end() && code->is_string()) return AppError::other(code->get<std::string>());
  }
  return AppError::other("SSO_DESKTOP_LOGIN_FAILED");
}

// The listener comes first because its port is part of the redirect address, which both the
// authorization address and the token request must carry in the same form. Both arguments are
// references read again after suspensions.
rt::Task<Result<nlohmann::json>> run_sso_flow(const SignInRequest& request, const FlowOptions& options) {
  // 1-2: the loopback listener and the redirect address.
  auto listener_result = LoopbackListener::bind(co_await asio::this_coro::executor);
  if (!listener_result.ok()) co_return listener_result.release_error();
  auto listener = listener_result.release_value();
  auto redirect_uri = fmt::format("http://127.0.0.1:{}/cb", listener->port());

  // 3: the sign-in client, used for every request of this run.
  auto client_result = net::HttpClient::create(sign_in_client_options());
  if (!client_result.ok()) co_return from_http_error(client_result.release_error());
  auto client = client_result.release_value();

  // 4: the issuer identifier must be an address.
  if (!parse_url(request.issuer))
    co_return log_sso_failure(fmt::format("issuer is not an address: {}", request.issuer));

  // 5: discovery, fetched unchanged; the status is judged only after the whole body arrived.
  if (!is_https_or_loopback(request.discovery_url))
    co_return from_http_error(
        local_http_error("refusing a discovery address that is not https", request.discovery_url));
  net::Request discovery_request{.method = "GET", .url = request.discovery_url};
  auto discovery = co_await client->send(std::move(discovery_request));
  // A transport failure keeps its HTTP error form, while an answer with a bad status is logged and
  // reduced to the general code.
  if (!discovery.ok()) co_return from_http_error(discovery.release_error());
  if (!is_success(discovery->head.status))
    co_return log_sso_failure(fmt::format("discovery 请求失败：HTTP {} at {}",
                                          status_with_reason(discovery->head.status), request.discovery_url));

  // 6-7: provider metadata and the byte-for-byte issuer check.
  auto metadata_result = parse_provider_metadata(discovery->body);
  if (!metadata_result.ok()) co_return log_sso_failure(metadata_result.error());
  auto metadata = metadata_result.release_value();
  // A trailing slash on one side alone is enough to fail. Past this line the two issuers are
  // equal, so metadata.issuer can serve as the expected issuer of the ID token.
  if (metadata.issuer != request.issuer)
    co_return log_sso_failure(fmt::format("discovery issuer 不匹配：{} ≠ {}", metadata.issuer, request.issuer));

  // 8: the key set.
  auto jwks = co_await fetch_provider_json(*client, metadata.jwks_uri);
  if (!jwks.ok()) co_return log_sso_failure("key set: " + jwks.error());
  auto keys_result = jose::KeySet::parse(*jwks);
  // Parsing skips keys it cannot use, so a set that ends up empty passes here and the failure
  // shows when a signature is checked.
  if (!keys_result.ok()) co_return log_sso_failure("key set: " + keys_result.error());
  auto keys = keys_result.release_value();

  // 9: the redirect address must parse for the client.
  if (!parse_url(redirect_uri)) co_return log_sso_failure(fmt::format("redirect address unusable: {}", redirect_uri));

  // 10-11: fresh PKCE verifier, state and nonce; the authorization address.
  auto pkce = Pkce::generate();
  // State is handed to await_callback to match the redirect, nonce to verify_id_token to match the
  // token. The browser sees the PKCE challenge but not the verifier, which goes out later in the
  // token request; all three must stay unchanged until then.
  auto state = random_token(16);
  auto nonce = random_token(16);
  auto address =
      authorization_url(metadata.authorization_endpoint, AuthorizationRequest{.client_id = request.client_id,
                                                                              .state = state,
                                                                              .code_challenge = pkce.challenge,
                                                                              .redirect_uri = redirect_uri,
                                                                              .nonce = nonce,
                                                                              .reauthorize = request.reauthorize});

  // 12: the system browser.
  auto opened = options.open_browser(address);
  // Without an open browser no redirect would follow, so the run ends here instead of waiting for
  // one.
  if (!opened.ok()) co_return log_sso_failure("cannot open the browser: " + opened.error());

  // 13: the browser's redirect to the loopback address.
  auto code_result = co_await await_callback(*listener, state, request.desktop_scheme, options.callback);
  // The callback's error is already an AppError and passes through unchanged, without a log record
  // from here.
  if (!code_result.ok()) co_return code_result.release_error();
  auto code = code_result.release_value();

  // 14: the code exchange, with the verifier and without client authentication.
  if (!metadata.token_endpoint) co_return log_sso_failure("provider metadata has no token endpoint");
  // The endpoint is optional in the metadata, so the line above must rule out its absence before
  // this dereference.
  if (!is_https_or_loopback(*metadata.token_endpoint))
    co_return log_sso_failure(fmt::format("refusing a token endpoint that is not https: {}", *metadata.token_endpoint));
  net::Request token_request{.method = "POST", .url = *metadata.token_endpoint};
  token_request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  token_request.headers.set("Accept", "application/json");
  // The redirect address must be the one sent in the authorization address, since the provider
  // compares them. The client is public, so client_id and verifier take the place of a secret.
  token_request.body = token_request_body(code, pkce.verifier, request.client_id, redirect_uri);
  auto token_answer = co_await client->send(std::move(token_request));
  if (!token_answer.ok()) co_return log_sso_failure("token request: " + token_answer.error().display());
  // The status is not judged here but passed on with the body, so the parser decides what an error
  // answer means.
  auto tokens_result = parse_token_response(token_answer->head.status, token_answer->body);
  if (!tokens_result.ok()) co_return log_sso_failure(tokens_result.error());
  auto tokens = tokens_result.release_value();

  // 15-16: the ID token must be there and pass every check.
  if (!tokens.id_token) co_return AppError::other("SSO_IDENTITY_INVALID");
  // Nonce and client id bind the token to this run and this client, beyond what the signature
  // proves.
  auto verified =
      verify_id_token(*tokens.id_token, keys,
                      IdTokenExpectations{.issuer = metadata.issuer, .client_id = request.client_id, .nonce = nonce});
  if (!verified.ok()) co_return log_sso_failure(verified.error());

  // 17: the access token must be the one the ID token was issued with, when the ID token says which.
  if (auto at_hash = verified->payload.find("at_hash"); at_hash != verified->payload.end()) {
    // An ID token without at_hash is accepted, but one that has it in another type than text
    // fails.
    if (!at_hash->is_string()) co_return log_sso_failure("ID token: at_hash is not a text");
    // The hash follows the ID token's own algorithm, hence verified->algorithm: with RS256 the
    // digest has 32 bytes and at_hash encodes the left 16.
    if (access_token_hash(verified->algorithm, tokens.access_token) != at_hash->get<std::string>())
      co_return AppError::other("SSO_IDENTITY_MISMATCH");
  }

  // 18: the hand-off; the service's answer is the result.
  auto url = handoff_url(request.api_base);
  // This check stands before the body is built and sent, because the request carries both tokens.
  if (!is_https_or_loopback(url))
    co_return from_http_error(local_http_error("refusing to send tokens to an address that is not https", url));
  nlohmann::ordered_json body;
  body["accessToken"] = tokens.access_token;
  body["idToken"] = *tokens.id_token;
  net::Request handoff{.method = "POST", .url = url};
  handoff.headers.set("Content-Type", "application/json");
  handoff.body = body.dump();
  auto answer = co_await client->send(std::move(handoff));
  // A failed transfer is an HTTP error; any answer that arrives, whatever its status, is left to
  // handoff_outcome.
  if (!answer.ok()) co_return from_http_error(answer.release_error());
  co_return handoff_outcome(*answer, url);
}

}  // namespace tessaro::sso
