// Test aid: an identity provider and service hand-off on plain loopback HTTP (the shared loopback peer), with
// every answer open to tampering. Its browser follows the authorization address the way a real one would
// after the user consented, ending on the program's loopback callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "loopback_peer.hpp"
#include "token_forge.hpp"

namespace tessaro::sso::forge {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  static HttpReply json(int status, const nlohmann::json& value);
};

// What the provider saw of one authorization request and gave back.
struct IssuedGrant {
  std::map<std::string, std::string> authorization;  // the authorization address's parameters
  std::vector<std::string> parameter_order;
  std::string code;
};

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();

  std::string issuer() const;         // the origin, no trailing slash
  std::string discovery_url() const;  // issuer + "/.well-known/openid-configuration"
  std::string api_base() const;       // origin + "/v1"
  static constexpr const char* kClientId = "tessaro-desktop";

  // Answers replacing the normal ones for a path ("/.well-known/openid-configuration", "/jwks", "/token",
  // "/v1/auth/oidc/desktop").
  void override_path(const std::string& path, HttpReply reply);
  // Changes the discovery document before it is served.
  std::function<void(nlohmann::json&)> edit_metadata;
  // Builds the ID token from the claims the provider would sign (default: RS256 with its key).
  std::function<std::string(nlohmann::json claims, const SigningKey& key)> make_id_token;
  // Changes the token answer ({access_token, token_type, id_token}) before it is served.
  std::function<void(nlohmann::json&)> edit_token_answer;
  // The browser's final request to the loopback address (default: a GET of the redirect with code and
  // state); lets a test send something else.
  std::function<std::string(const std::string& redirect_path_and_query)> browser_request;
  // When false the browser never reaches the callback (the user leaves the page open).
  std::atomic<bool> browser_returns{true};

  // A stand-in for the system browser: records the authorization request and, on another thread, lands on
  // the redirect address with a fresh code and the state.
  std::function<Result<void, std::string>(const std::string& url)> browser();

  const SigningKey& key() const { return key_; }
  std::optional<IssuedGrant> last_grant() const;
  std::optional<nlohmann::json> last_handoff() const;  // the hand-off body as received (order kept)
  std::string last_handoff_raw() const;
  std::string callback_answer() const;  // what the browser got from the loopback address
  void wait_for_browser();

 private:
  HttpReply handle(const test_support::ReceivedRequest& request);
  HttpReply token(const test_support::ReceivedRequest& request);

  SigningKey key_;
  mutable std::mutex mutex_;
  std::map<std::string, HttpReply> overrides_;
  std::optional<IssuedGrant> grant_;
  std::string handoff_raw_;
  std::string callback_answer_;
  std::vector<std::thread> browsers_;
  std::unique_ptr<test_support::LoopbackPeer> peer_;
};

}  // namespace tessaro::sso::forge
