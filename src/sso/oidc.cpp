/*
 * Builds what the sign-in sends to an OpenID Connect provider and checks what comes back. The
 * provider's metadata gives the addresses; state, nonce and a PKCE challenge go into the
 * authorization address; the returned code and the verifier go into the token request, whose
 * answer may hold the ID token to verify. Nothing is kept between calls, so the caller carries the
 * verifier, nonce and redirect address from the first step to the later ones. Malformed JSON comes
 * back as a failure text, not as an exception.
 */
#include "sso/oidc.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "net/url.hpp"
#include "sso/base64url.hpp"
#include "sso/url.hpp"

namespace tessaro::sso {
namespace {

// A missing member and one of another type both give nothing, so callers that must tell them apart
// test contains() first.
std::optional<std::string> text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An empty list passes, since only the type of the entries is tested.
bool is_text_list(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return false;
  for (const auto& v : *it)
    if (!v.is_string()) return false;
  return true;
}

// Tests the form only; the https rule is separate, in is_https and is_https_or_loopback.
bool is_absolute_url(const std::string& text) { return parse_url(text).has_value(); }

// A NumericDate: a JSON number of seconds since the epoch.
std::optional<double> numeric_date(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  // Read as a double because a NumericDate may carry a fraction of a second.
  return it->get<double>();
}

}  // namespace

// Stops at the first member that does not fit. A returned std::string is the failure side of the
// result, a ProviderMetadata the success side.
OidcResult<ProviderMetadata> parse_provider_metadata(std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return std::string("provider metadata is not valid JSON");
  if (!json.is_object()) return std::string("provider metadata is not a JSON object");
  ProviderMetadata metadata;
  // Answers the error text, so nothing means success; `out` is written only then.
  auto url_member = [&](const char* name, std::string& out) -> std::optional<std::string> {
    auto value = text_member(json, name);
    if (!value) return fmt::format("provider metadata: \"{}\" missing or not a text", name);
    if (!is_absolute_url(*value)) return fmt::format("provider metadata: \"{}\" is not an address", name);
    out = std::move(*value);
    return std::nullopt;
  };
  if (auto issuer = text_member(json, "issuer")) metadata.issuer = *issuer;
  else return std::string("provider metadata: \"issuer\" missing or not a text");
  if (auto e = url_member("authorization_endpoint", metadata.authorization_endpoint)) return *e;
  if (auto e = url_member("jwks_uri", metadata.jwks_uri)) return *e;
  // Optional, but once the key is there it must hold an address: a null fails here instead of
  // counting as absent.
  if (json.contains("token_endpoint")) {
    std::string token;
    if (auto e = url_member("token_endpoint", token)) return *e;
    metadata.token_endpoint = std::move(token);
  }
  for (auto name : {"response_types_supported", "subject_types_supported", "id_token_signing_alg_values_supported"})
    if (!is_text_list(json, name)) return fmt::format("provider metadata: \"{}\" missing or not a list of texts", name);
  return metadata;
}

// Without padding, 16 bytes (128 bits, 6 to a character) become 22 characters.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // NOTE: RAND_bytes fails only when the system's entropy source is unusable; a predictable state or
  // verifier would be worse than stopping.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) std::abort();
  return base64url_encode(raw);
}

std::string s256_challenge(std::string_view verifier) {
  // RS256 is named only for its hash, SHA-256; nothing is signed. The verifier's text is hashed,
  // not the random bytes behind it, because the provider hashes the text it receives in the token
  // request.
  return base64url_encode(jose::digest(jose::Algorithm::RS256, verifier));
}

Pkce Pkce::generate() {
  Pkce pkce;
  pkce.verifier = random_token(32);
  pkce.challenge = s256_challenge(pkce.verifier);
  return pkce;
}

std::string authorization_url(std::string_view endpoint, const AuthorizationRequest& request) {
  // The fragment is cut off first and put back last, since parameters added after "#" would not
  // reach the server: "/a?x=1#f" becomes "/a?x=1&response_type=code…#f".
  auto hash = endpoint.find('#');
  std::string url(endpoint.substr(0, hash));
  std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : endpoint.substr(hash);
  auto question = url.find('?');
  // No "?" yet gets one; a query with content gets "&"; an address that ends in a bare "?" needs
  // neither.
  if (question == std::string::npos) url += '?';
  else if (question + 1 < url.size()) url += '&';
  net::QueryParams params = {{"response_type", "code"},         {"client_id", request.client_id},
                             {"state", request.state},          {"code_challenge", request.code_challenge},
                             {"code_challenge_method", "S256"}, {"redirect_uri", request.redirect_uri},
                             {"scope", "openid profile email"}};
  if (request.reauthorize) params.emplace_back("prompt", "consent");
  params.emplace_back("nonce", request.nonce);
  url += net::form_urlencode(params);
  url += fragment;
  return url;
}

// The verifier must be the one whose challenge went into the authorization address, and the
// redirect address the same as there, or the provider refuses the code.
std::string token_request_body(std::string_view code, std::string_view verifier, std::string_view client_id,
                               std::string_view redirect_uri) {
  return net::form_urlencode({{"grant_type", "authorization_code"},
                              {"code", std::string(code)},
                              {"code_verifier", std::string(verifier)},
                              {"client_id", std::string(client_id)},
                              {"redirect_uri", std::string(redirect_uri)}});
}

OidcResult<TokenResponse> parse_token_response(std::uint16_t status, std::string_view body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  // The status is judged before the JSON, because an error answer may have a body that is not JSON
  // and should still be reported by its status.
  if (status < 200 || status > 299) {
    if (!json.is_discarded() && json.is_object() && text_member(json, "error"))
      return fmt::format("token endpoint answered HTTP {}: {} {}", status, *text_member(json, "error"),
                         text_member(json, "error_description").value_or(""));
    return fmt::format("token endpoint answered HTTP {}", status);
  }
  if (json.is_discarded() || !json.is_object()) return std::string("token answer is not a JSON object");
  TokenResponse response;
  auto access = text_member(json, "access_token");
  if (!access) return std::string("token answer without access_token");
  if (!text_member(json, "token_type")) return std::string("token answer without token_type");
  response.access_token = std::move(*access);
  // A null id_token counts as absent, any other non-text as a failure. contains() has to come
  // first, as operator[] would add the missing key.
  if (json.contains("id_token") && !json["id_token"].is_null()) {
    auto id = text_member(json, "id_token");
    if (!id) return std::string("token answer: id_token is not a text");
    response.id_token = std::move(*id);
  }
  return response;
}

OidcResult<jose::VerifiedJws> verify_id_token(std::string_view id_token, const jose::KeySet& keys,
                                              const IdTokenExpectations& expected) {
  // The signature comes first, so the claims below are read only from a payload that one of the
  // provider's keys has signed.
  auto verified = jose::verify_compact(id_token, keys);
  if (!verified.ok()) return "ID token: " + verified.error();
  // A reference into `verified`, which therefore has to stay in place until the checks are done.
  const auto& claims = verified->payload;

  auto iss = text_member(claims, "iss");
  if (!iss || *iss != expected.issuer)
    return fmt::format("ID token: issuer \"{}\" is not \"{}\"", iss.value_or(""), expected.issuer);

  // The claim may be one text or a list; both are brought into one list for the check below.
  auto aud = claims.find("aud");
  std::vector<std::string> audiences;
  if (aud != claims.end() && aud->is_string()) audiences.push_back(aud->get<std::string>());
  else if (aud != claims.end() && aud->is_array())
    for (const auto& a : *aud)
      if (a.is_string()) audiences.push_back(a.get<std::string>());
      else return std::string("ID token: audience list holds a non-text");
  else return std::string("ID token: no audience");
  bool ours = false;
  // One foreign entry fails the token even when ours is there too: [client, other] is refused. An
  // empty list gets past the loop and fails on `ours`.
  for (const auto& a : audiences) {
    if (a == expected.client_id) ours = true;
    else return fmt::format("ID token: untrusted audience \"{}\"", a);
  }
  if (!ours) return std::string("ID token: audience does not name this client");
  // An azp that is not a text reads as nothing, which differs from the client id and so fails as
  // well.
  if (claims.contains("azp") && text_member(claims, "azp") != expected.client_id)
    return std::string("ID token: authorized party is not this client");

  auto now = std::chrono::duration<double>(expected.now.time_since_epoch()).count();
  auto skew = static_cast<double>(kClockSkew.count());
  auto exp = numeric_date(claims, "exp");
  if (!exp) return std::string("ID token: no expiry");
  // With 60 seconds of skew, an exp of 1000 still passes at 1059 and fails at 1060.
  if (*exp + skew <= now) return std::string("ID token: expired");
  auto iat = numeric_date(claims, "iat");
  if (!iat) return std::string("ID token: no issue time");
  // The skew works the other way here: an iat of 1000 passes from 940 on and fails at 939.
  if (*iat - skew > now) return std::string("ID token: issued in the future");
  auto sub = text_member(claims, "sub");
  if (!sub || sub->empty()) return std::string("ID token: no subject");

  auto nonce = text_member(claims, "nonce");
  if (!nonce) return std::string("ID token: no nonce");
  // Ties the token to this authorization request; one issued for another sign-in carries another
  // nonce.
  if (*nonce != expected.nonce) return std::string("ID token: nonce mismatch");
  return verified;
}

// The algorithm must have the same hash as the ID token's signature for the value to match its
// at_hash. For RS256, the first 16 of 32 bytes give 22 characters.
std::string access_token_hash(jose::Algorithm algorithm, std::string_view access_token) {
  auto hash = jose::digest(algorithm, access_token);
  return base64url_encode(std::string_view(hash).substr(0, hash.size() / 2));
}

}  // namespace tessaro::sso
