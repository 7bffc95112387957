// The OpenID Connect client of the sign-in: provider metadata, PKCE, the authorization address, the token
// request and answer, ID-token verification and the access-token hash. Pure functions; the flow does I/O.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sso/jose.hpp"

namespace tessaro::sso {

template <class T>
using OidcResult = Result<T, std::string>;  // failure: a description for the log

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::optional<std::string> token_endpoint;
  std::string jwks_uri;
};

// OpenID Connect Discovery provider metadata: a JSON object with `issuer`, `authorization_endpoint` and
// `jwks_uri` (absolute addresses), `token_endpoint` when present, and the required lists
// `response_types_supported`, `subject_types_supported` and `id_token_signing_alg_values_supported`.
OidcResult<ProviderMetadata> parse_provider_metadata(std::string_view body);

// `bytes` random bytes from OpenSSL's generator, base64url without padding.
std::string random_token(std::size_t bytes);

struct Pkce {
  std::string verifier;   // 32 random bytes, 43 characters
  std::string challenge;  // base64url(SHA-256(verifier))
  static Pkce generate();
};
std::string s256_challenge(std::string_view verifier);

struct AuthorizationRequest {
  std::string client_id;
  std::string state;
  std::string code_challenge;
  std::string redirect_uri;
  std::string nonce;
  bool reauthorize = false;
};

// The endpoint, keeping its query and fragment, with response_type, client_id, state, code_challenge,
// code_challenge_method, redirect_uri, scope ("openid profile email"), prompt ("consent", only when
// re-authorising) and nonce appended in this order, form-encoded.
std::string authorization_url(std::string_view endpoint, const AuthorizationRequest& request);

// The token request body (form fields grant_type, code, code_verifier, client_id, redirect_uri).
std::string token_request_body(std::string_view code, std::string_view verifier, std::string_view client_id,
                               std::string_view redirect_uri);

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> id_token;
};

// The token endpoint's answer: a 2xx JSON object with `access_token` and `token_type`; an OAuth error
// answer or anything unreadable is a failure naming what came back.
OidcResult<TokenResponse> parse_token_response(std::uint16_t status, std::string_view body);

struct IdTokenExpectations {
  std::string issuer;
  std::string client_id;
  std::string nonce;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Tolerated difference between the provider's clock and ours for `exp` and `iat`.
inline constexpr std::chrono::seconds kClockSkew{60};

// Signature (jose::verify_compact against the provider's key set), then the claims: `iss` equal to the
// issuer, `aud` naming the client and no other audience, `azp` (when present) the client, `exp` not passed,
// `iat` present and not in the future, `sub` present, `nonce` equal.
OidcResult<jose::VerifiedJws> verify_id_token(std::string_view id_token, const jose::KeySet& keys,
                                              const IdTokenExpectations& expected);

// OpenID Connect Core's `at_hash`: base64url of the left half of the algorithm's hash of the access token.
std::string access_token_hash(jose::Algorithm algorithm, std::string_view access_token);

}  // namespace tessaro::sso
