/*
 * Plays both ends of a sign-in on loopback: HTTP handlers serve discovery, keys, tokens and the
 * service hand-off, while browser() stands for the user's browser. Each browser run stores a
 * grant, and token() checks the later POST against the latest one. The peer's handler, the browser
 * threads and the test share the overrides, grant, hand-off and callback answer, so these are kept
 * under mutex_. The std::function hooks have no locked setter and must be in place before the
 * requests that use them.
 */
#include "fake_provider.hpp"

#include <chrono>

#include <fmt/format.h>

#include "loopback_client.hpp"
#include "net/url.hpp"
#include "sso/oidc.hpp"
#include "sso/url.hpp"

namespace tessaro::sso::forge {
namespace {

// Returns the decoded values and the names in order of arrival. A repeated name keeps its last
// value but appears in the order each time; "a=1&&b" gives a="1", b="" and the order a, b.
std::pair<std::map<std::string, std::string>, std::vector<std::string>> parse_form(std::string_view text) {
  std::map<std::string, std::string> values;
  std::vector<std::string> order;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto piece = text.substr(0, amp);
    // The npos test ends the loop: npos + 1 wraps to 0, so substr would hand back the same text
    // forever.
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto name = form_decode(piece.substr(0, eq));
    // Without the npos test a name lacking '=' would get itself as its value, again because npos +
    // 1 is 0.
    values[name] = eq == std::string_view::npos ? "" : form_decode(piece.substr(eq + 1));
    order.push_back(name);
  }
  return {values, order};
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

HttpReply HttpReply::json(int status, const nlohmann::json& value) {
  HttpReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = value.dump();
  return reply;
}

// peer_ is the last member declared, so the key, mutex and maps that handle() uses exist before
// the peer can call it.
FakeProvider::FakeProvider()
    : key_(SigningKey::rsa("provider-key-1")),
      peer_(std::make_unique<test_support::LoopbackPeer>(
          [this](test_support::Exchange& exchange) {
            auto reply = handle(exchange.request());
            exchange.respond(reply.status, reply.headers, reply.body);
          },
          test_support::PeerOptions{.start = test_support::PeerOptions::Start::after_body})) {}

// Browser threads write into this object and may still be talking to the program, so they are
// joined first. The peer goes next, while the state its handler uses is still alive.
FakeProvider::~FakeProvider() {
  wait_for_browser();
  peer_.reset();
}

std::string FakeProvider::issuer() const { return peer_->url(""); }
std::string FakeProvider::discovery_url() const { return issuer() + "/.well-known/openid-configuration"; }
std::string FakeProvider::api_base() const { return issuer() + "/v1"; }

// Matches on the path alone, whatever the method or query, and replaces an earlier override of the
// same path.
void FakeProvider::override_path(const std::string& path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  overrides_[path] = std::move(reply);
}

// Hands out a copy, so a caller can keep one grant and compare it with a later one.
std::optional<IssuedGrant> FakeProvider::last_grant() const {
  std::lock_guard lock(mutex_);
  return grant_;
}

std::string FakeProvider::last_handoff_raw() const {
  std::lock_guard lock(mutex_);
  return handoff_raw_;
}

// Empty when the recorded body is empty, which includes no hand-off yet. A body that isn't JSON
// gives a discarded value instead of an exception, so a filled optional doesn't prove valid JSON.
std::optional<nlohmann::json> FakeProvider::last_handoff() const {
  auto raw = last_handoff_raw();
  if (raw.empty()) return std::nullopt;
  return nlohmann::json::parse(raw, nullptr, false);
}

std::string FakeProvider::callback_answer() const {
  std::lock_guard lock(mutex_);
  return callback_answer_;
}

// The threads are moved out under the lock but joined outside it: each one takes mutex_ to store
// its answer, and joining with the lock held would deadlock.
void FakeProvider::wait_for_browser() {
  std::vector<std::thread> browsers;
  {
    std::lock_guard lock(mutex_);
    browsers.swap(browsers_);
  }
  for (auto& t : browsers) t.join();
}

HttpReply FakeProvider::handle(const test_support::ReceivedRequest& request) {
  auto path = request.target.substr(0, request.target.find('?'));
  {
    std::lock_guard lock(mutex_);
    // Overrides come before every route. An overridden hand-off is therefore not recorded, and
    // last_handoff() keeps its earlier value.
    if (auto it = overrides_.find(path); it != overrides_.end()) return it->second;
  }
  if (request.method == "GET" && path == "/.well-known/openid-configuration") {
    nlohmann::json metadata = {{"issuer", issuer()},
                               {"authorization_endpoint", issuer() + "/authorize"},
                               {"token_endpoint", issuer() + "/token"},
                               {"jwks_uri", issuer() + "/jwks"},
                               {"response_types_supported", {"code"}},
                               {"subject_types_supported", {"public"}},
                               {"id_token_signing_alg_values_supported", {"RS256"}}};
    if (edit_metadata) edit_metadata(metadata);
    return HttpReply::json(200, metadata);
  }
  if (request.method == "GET" && path == "/jwks") return HttpReply::json(200, {{"keys", {key_.jwk()}}});
  if (request.method == "POST" && path == "/token") return token(request);
  if (request.method == "POST" && path == "/v1/auth/oidc/desktop") {
    {
      std::lock_guard lock(mutex_);
      // Stored before the checks below, so a body answered with 400 can still be inspected.
      handoff_raw_ = request.body;
    }
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (request.header("content-type") != "application/json" || !body.is_object() || !body.contains("idToken"))
      return HttpReply::json(400, {{"code", "BAD_HANDOFF"}});
    return HttpReply::json(
        200, {{"accessToken", "svc-access"}, {"refreshToken", "svc-refresh"}, {"user", {{"id", "user-1"}}}});
  }
  return HttpReply::json(404, {{"error", "not_found"}});
}

// Accepts the code only with the client id, redirect address and PKCE verifier that fit the
// recorded authorization request. The presence of a client_secret, even an empty one, is refused.
HttpReply FakeProvider::token(const test_support::ReceivedRequest& request) {
  auto [form, order] = parse_form(request.body);
  auto grant = last_grant();
  auto invalid = HttpReply::json(400, {{"error", "invalid_grant"}, {"error_description", "grant request is invalid"}});
  if (!grant || request.header("content-type") != "application/x-www-form-urlencoded") return invalid;
  // Refers to this call's own copy of the grant, so the inserting operator[] cannot change the
  // shared one.
  auto& auth = grant->authorization;
  if (form["grant_type"] != "authorization_code" || form["code"] != grant->code || form["client_id"] != kClientId ||
      form["redirect_uri"] != auth["redirect_uri"] || s256_challenge(form["code_verifier"]) != auth["code_challenge"] ||
      form.count("client_secret"))
    return invalid;
  auto access_token = random_token(24);
  // at_hash is computed from the access token issued here, so a test that swaps the token in
  // edit_token_answer breaks the pair while the signature stays valid.
  nlohmann::json claims = {{"iss", issuer()},
                           {"sub", "user-1"},
                           {"aud", kClientId},
                           {"exp", unix_now() + 600},
                           {"iat", unix_now()},
                           {"nonce", auth["nonce"]},
                           {"at_hash", access_token_hash(jose::Algorithm::RS256, access_token)}};
  auto id_token = make_id_token ? make_id_token(claims, key_) : make_jws(key_, "RS256", claims);
  nlohmann::json answer = {{"access_token", access_token}, {"token_type", "Bearer"}, {"expires_in", 600}};
  // A make_id_token hook that returns an empty string yields an answer without an ID token.
  if (!id_token.empty()) answer["id_token"] = id_token;
  if (edit_token_answer) edit_token_answer(answer);
  return HttpReply::json(200, answer);
}

// The returned function captures this, so the provider must outlive it.
std::function<Result<void, std::string>(const std::string&)> FakeProvider::browser() {
  return [this](const std::string& url) -> Result<void, std::string> {
    auto parts = parse_url(url);
    if (!parts || !parts->query) return std::string("no query in the authorization address");
    IssuedGrant grant;
    std::tie(grant.authorization, grant.parameter_order) = parse_form(*parts->query);
    grant.code = random_token(12);
    auto redirect = parse_url(grant.authorization["redirect_uri"]);
    if (!redirect) return std::string("no redirect address");
    // stoi stops at the path's slash. The address needs an explicit port, as the last colon would
    // otherwise be the one after the scheme and stoi would throw.
    auto port = static_cast<std::uint16_t>(
        std::stoi(grant.authorization["redirect_uri"].substr(grant.authorization["redirect_uri"].rfind(':') + 1)));
    auto target =
        redirect->path + "?" + net::form_urlencode({{"code", grant.code}, {"state", grant.authorization["state"]}});
    std::lock_guard lock(mutex_);
    // Recorded before the browser thread starts, so the token request that follows the callback
    // finds it, and also when the browser never returns, so tests can poll for it.
    grant_ = grant;
    if (!browser_returns) return {};
    // The hook runs with mutex_ held and must not call the accessors that lock it, such as
    // last_grant().
    auto request = browser_request ? browser_request(target)
                                   : fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
    browsers_.emplace_back([this, port, request] {
      std::string answer;
      try {
        test_support::LoopbackClient socket(port);
        socket.send(request);
        answer = socket.read_all();
      } catch (const std::exception& e) {
        // Kept as the answer text, since an exception leaving the thread would end the whole test
        // program.
        answer = std::string("browser failed: ") + e.what();
      }
      std::lock_guard lock(mutex_);
      callback_answer_ = answer;
    });
    return {};
  };
}

}  // namespace tessaro::sso::forge
