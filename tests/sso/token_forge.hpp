// Test aid: signing keys with their JWKs, and compact JWS tokens made from any header and claims, including
// ones a real provider would never issue (alg none, HMAC with the public key, bad signatures).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

struct evp_pkey_st;

namespace tessaro::sso::forge {

class SigningKey {
 public:
  // kty RSA (2048 bits) or EC on "P-256" / "P-384" / "P-521".
  static SigningKey rsa(std::string kid, int bits = 2048);
  static SigningKey ec(std::string kid, std::string curve = "P-256");

  // The public JWK: kty, kid, use "sig", and n/e or crv/x/y.
  nlohmann::json jwk() const;
  // A signature of `input` with `alg` (RS*, PS*, ES*), in JOSE form.
  std::string sign(const std::string& alg, const std::string& input) const;
  // The public key as PEM text (for forging HMAC tokens keyed with it).
  std::string public_pem() const;
  const std::string& kid() const { return kid_; }

 private:
  std::string kid_;
  std::string curve_;
  std::shared_ptr<evp_pkey_st> key_;
};

std::string b64(const std::string& bytes);
// header.payload, base64url-encoded.
std::string signing_input(const nlohmann::json& header, const nlohmann::json& claims);
// A compact JWS signed by `key` with header {"alg": alg, "kid": key.kid()} merged with `extra_header`.
std::string make_jws(const SigningKey& key, const std::string& alg, const nlohmann::json& claims,
                     const nlohmann::json& extra_header = nlohmann::json::object());
// HS256 over the input with `secret` as the HMAC key.
std::string hmac_sha256(const std::string& secret, const std::string& input);

}  // namespace tessaro::sso::forge
