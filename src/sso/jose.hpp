// JOSE on OpenSSL 3: JSON Web Keys (RSA and EC public keys) and compact JWS verification.
// Only the asymmetric algorithms below are ever accepted: "none" and the HMAC family are refused before
// any key is looked at, and the key must agree with the algorithm, so a token cannot choose how it is
// checked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/result.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY, kept out of this header

namespace tessaro::sso::jose {

// Failures of this module are descriptions for the log; callers decide what the user sees.
template <class T>
using JoseResult = Result<T, std::string>;

enum class Algorithm { RS256, RS384, RS512, PS256, PS384, PS512, ES256, ES384, ES512 };

// The allow-list: a name outside it (including "none" and "HS256") gives nothing.
std::optional<Algorithm> algorithm_from_name(std::string_view name);
std::string_view algorithm_name(Algorithm algorithm);
// Bytes of the algorithm's hash (32, 48 or 64); the access-token hash keeps the left half of it.
std::size_t hash_size(Algorithm algorithm);
// The algorithm's hash of `data`.
std::string digest(Algorithm algorithm, std::string_view data);

class PublicKey {
 public:
  enum class Type { Rsa, Ec };

  // From one JWK object: kty "RSA" (n, e; at least 2048 bits) or "EC" (crv P-256/P-384/P-521, x, y on the
  // curve). Private members, if any, are ignored.
  static JoseResult<PublicKey> from_jwk(const nlohmann::json& jwk);

  Type type() const { return type_; }
  const std::optional<std::string>& kid() const { return kid_; }
  // True when this key may check a signature made with `algorithm`: matching key type and curve, and the
  // JWK's own "alg" and "use" (when given) agree.
  bool suits(Algorithm algorithm) const;
  bool verify(Algorithm algorithm, std::string_view signing_input, std::string_view signature) const;

 private:
  PublicKey() = default;
  Type type_ = Type::Rsa;
  std::string curve_;  // "P-256", "P-384", "P-521" for EC keys
  std::optional<std::string> kid_, alg_, use_;
  std::shared_ptr<evp_pkey_st> key_;
};

struct KeySet {
  std::vector<PublicKey> keys;
  // From a JWK Set document ({"keys": [...]}). Keys of other types (oct, OKP) or that do not parse are
  // left out; the set itself must be an object with a "keys" array.
  static JoseResult<KeySet> parse(const nlohmann::json& document);
};

struct VerifiedJws {
  nlohmann::json header;
  nlohmann::json payload;  // the parsed claims (a JSON object)
  Algorithm algorithm;
  PublicKey key;
};

// Checks a compact JWS: three base64url parts, a JSON object header whose "alg" is on the allow-list and
// that names no critical extension, a key of the set chosen by "kid" (or the only suitable key when the
// header has none), a valid signature, and a JSON object payload.
JoseResult<VerifiedJws> verify_compact(std::string_view token, const KeySet& keys);

}  // namespace tessaro::sso::jose
