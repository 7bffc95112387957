/*
 * Turns JSON Web Keys into OpenSSL public keys and checks compact JWS tokens with them.
 * KeySet::parse builds each key through PublicKey::from_jwk, which validates the numbers and hands
 * them to key_from_params. verify_compact reads the token's header, narrows the set to exactly one
 * suitable key, checks the signature and then decodes the payload. The kAlgorithms table is the
 * common ground: names, key types, curves, digests and padding are all derived from it. Nothing
 * here keeps mutable global state, and copies of a PublicKey share one OpenSSL key object.
 */
#include "sso/jose.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "sso/base64url.hpp"

namespace tessaro::sso::jose {
namespace {

// This and the following deleters let unique_ptr release OpenSSL objects, so the many early
// returns below need no clean-up code.
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Selects both the key type that suits() demands and the preparation verify() makes: a padding
// mode for the two RSA families, a signature conversion for Ecdsa.
enum class Family { Pkcs1, Pss, Ecdsa };

// The hash size is not the coordinate size: ES512 pairs a 64-byte hash with P-521, whose
// coordinates take 66 bytes.
struct AlgorithmInfo {
  Algorithm algorithm;
  std::string_view name;
  Family family;
  std::size_t hash_bytes;
  std::string_view curve;  // EC only
};

// A name is accepted in a token exactly when it has a row here. A new enum value needs its row
// too, because info() falls back to the first one.
constexpr AlgorithmInfo kAlgorithms[] = {
    {Algorithm::RS256, "RS256", Family::Pkcs1, 32, ""},      {Algorithm::RS384, "RS384", Family::Pkcs1, 48, ""},
    {Algorithm::RS512, "RS512", Family::Pkcs1, 64, ""},      {Algorithm::PS256, "PS256", Family::Pss, 32, ""},
    {Algorithm::PS384, "PS384", Family::Pss, 48, ""},        {Algorithm::PS512, "PS512", Family::Pss, 64, ""},
    {Algorithm::ES256, "ES256", Family::Ecdsa, 32, "P-256"}, {Algorithm::ES384, "ES384", Family::Ecdsa, 48, "P-384"},
    {Algorithm::ES512, "ES512", Family::Ecdsa, 64, "P-521"},
};

const AlgorithmInfo& info(Algorithm algorithm) {
  for (const auto& i : kAlgorithms)
    if (i.algorithm == algorithm) return i;
  // Reached only by an enum value without a row; the nine that exist each have one.
  return kAlgorithms[0];
}

// Chosen by hash size, so RS384, PS384 and ES384 share SHA-384; the 32-byte rows take the default
// branch.
const EVP_MD* message_digest(Algorithm algorithm) {
  switch (info(algorithm).hash_bytes) {
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return EVP_sha256();
  }
}

// Byte length of one coordinate (and of R and S) for a curve.
std::size_t coordinate_size(std::string_view curve) {
  if (curve == "P-256") return 32;
  if (curve == "P-384") return 48;
  // 521 bits do not fill whole bytes: 65 bytes hold 520, so a 66th is needed.
  if (curve == "P-521") return 66;
  // Zero marks an unsupported curve, and ec_key refuses it before any length is compared.
  return 0;
}

// Missing and wrongly typed look the same in the result, so a caller that must tell them apart has
// to ask contains() as well.
std::optional<std::string> member_text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The base64url-decoded bytes of a JWK member; nothing (with `error` set) when missing or malformed.
std::optional<std::string> decoded_member(const nlohmann::json& jwk, const char* name, std::string& error) {
  auto text = member_text(jwk, name);
  if (!text) {
    error = fmt::format("JWK member \"{}\" missing or not a text", name);
    return std::nullopt;
  }
  auto bytes = base64url_decode(*text);
  // An empty value is refused too, so callers have at least one byte to work with.
  if (!bytes || bytes->empty()) {
    error = fmt::format("JWK member \"{}\" is not base64url", name);
    return std::nullopt;
  }
  return bytes;
}

// Reads the bytes as a big-endian number, the order used by JWK and by ECDSA signatures in JOSE.
// The result is null if OpenSSL cannot allocate it, which callers test.
Bn to_bignum(std::string_view bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Shared last stage for RSA and EC. The builder stays the caller's, and whatever was pushed into
// it must still be alive here, because the builder holds references until OSSL_PARAM_BLD_to_param
// copies the values.
JoseResult<std::shared_ptr<evp_pkey_st>> key_from_params(const char* type, OSSL_PARAM_BLD* builder) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(builder));
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return std::string("OpenSSL key set-up failed");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !raw)
    return fmt::format("{} key parameters rejected", type);
  // Ownership is taken before the check below, so a key that fails it is freed on return.
  std::shared_ptr<evp_pkey_st> key(raw, EVP_PKEY_free);
  // Importing the parameters and validating the public key are separate operations in OpenSSL, so
  // the finished key gets a second context for its check.
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, raw, nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return fmt::format("{} public key fails its check", type);
  return key;
}

// The size limit counts bits of the number, not bytes of the text: 256 bytes starting with 0x80
// make 2048 bits and pass, while 256 bytes starting with 0x7F make 2047 and are refused.
JoseResult<std::shared_ptr<evp_pkey_st>> rsa_key(const nlohmann::json& jwk) {
  std::string error;
  auto n = decoded_member(jwk, "n", error);
  // The exponent is decoded only if the modulus was, so `error` keeps the message of the first
  // failure.
  auto e = n ? decoded_member(jwk, "e", error) : std::nullopt;
  if (!n || !e) return error;
  auto modulus = to_bignum(*n), exponent = to_bignum(*e);
  if (!modulus || !exponent) return std::string("RSA numbers unreadable");
  // JWA: RSA keys for these algorithms are 2048 bits or larger.
  if (BN_num_bits(modulus.get()) < 2048) return fmt::format("RSA key too small ({} bits)", BN_num_bits(modulus.get()));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder || !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
      !OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()))
    return std::string("OpenSSL key set-up failed");
  return key_from_params("RSA", builder.get());
}

JoseResult<std::shared_ptr<evp_pkey_st>> ec_key(const nlohmann::json& jwk, const std::string& curve) {
  auto size = coordinate_size(curve);
  if (size == 0) return fmt::format("EC curve \"{}\" not supported", curve);
  std::string error;
  auto x = decoded_member(jwk, "x", error);
  auto y = x ? decoded_member(jwk, "y", error) : std::nullopt;
  if (!x || !y) return error;
  // JWK coordinates are full width, leading zeros included. The point below has no separators, so
  // a short x would shift every byte of y.
  if (x->size() != size || y->size() != size) return std::string("EC coordinates have the wrong length");
  // The byte 0x04 announces the uncompressed form; for P-256 the point is 1 + 32 + 32 = 65 bytes.
  // It must outlive the builder's use of it, as must `curve`.
  std::string point = "\x04" + *x + *y;  // uncompressed point
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> builder(OSSL_PARAM_BLD_new());
  if (!builder || !OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0) ||
      !OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
    return std::string("OpenSSL key set-up failed");
  return key_from_params("EC", builder.get());
}

// JOSE carries ECDSA signatures as R || S of fixed width; OpenSSL wants DER.
std::optional<std::string> ecdsa_raw_to_der(std::string_view raw, std::size_t coordinate) {
  // The halves are found by position alone, so the length must match exactly: 64 bytes for P-256,
  // 132 for P-521.
  if (raw.size() != coordinate * 2) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  auto r = to_bignum(raw.substr(0, coordinate)), s = to_bignum(raw.substr(coordinate));
  // ECDSA_SIG_set0 takes both numbers only when it succeeds. On failure the smart pointers still
  // own them, so the releases must stay after this test.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) return std::nullopt;
  // The signature owns both numbers now.
  static_cast<void>(r.release());
  static_cast<void>(s.release());
  // A null output only measures the encoding; the second call writes it.
  int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return std::nullopt;
  std::string der(static_cast<std::size_t>(length), '\0');
  // i2d_ECDSA_SIG moves the pointer past what it wrote, so it gets this separate variable.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_ECDSA_SIG(sig.get(), &out) != length) return std::nullopt;
  return der;
}

// `what` only names the part in messages. Arrays, numbers and other valid JSON are refused, so
// callers can look up members directly.
JoseResult<nlohmann::json> decode_json_object(std::string_view part, const char* what) {
  auto bytes = base64url_decode(part);
  if (!bytes) return fmt::format("JWS {} is not base64url", what);
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return fmt::format("JWS {} is not a JSON object", what);
  return value;
}

}  // namespace

// The comparison is exact, so "rs256" in lower case gives nothing.
std::optional<Algorithm> algorithm_from_name(std::string_view name) {
  for (const auto& i : kAlgorithms)
    if (i.name == name) return i.algorithm;
  return std::nullopt;
}

std::string_view algorithm_name(Algorithm algorithm) { return info(algorithm).name; }

std::size_t hash_size(Algorithm algorithm) { return info(algorithm).hash_bytes; }

// The buffer starts at OpenSSL's largest digest size and is cut to the length reported, 32 bytes
// for RS256. A failure inside OpenSSL gives an empty string.
std::string digest(Algorithm algorithm, std::string_view data) {
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &length,
                 message_digest(algorithm), nullptr) != 1)
    return {};
  out.resize(length);
  return out;
}

JoseResult<PublicKey> PublicKey::from_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return std::string("JWK is not an object");
  auto kty = member_text(jwk, "kty");
  if (!kty) return std::string("JWK without kty");
  // kid, alg and use are optional and narrow the key's use in suits() and verify_compact when
  // present; kty decides which members are required.
  PublicKey key;
  key.kid_ = member_text(jwk, "kid");
  key.alg_ = member_text(jwk, "alg");
  key.use_ = member_text(jwk, "use");
  if (*kty == "RSA") {
    auto k = rsa_key(jwk);
    if (!k.ok()) return k.release_error();
    key.type_ = Type::Rsa;
    key.key_ = k.release_value();
  } else if (*kty == "EC") {
    auto curve = member_text(jwk, "crv");
    if (!curve) return std::string("EC JWK without crv");
    auto k = ec_key(jwk, *curve);
    if (!k.ok()) return k.release_error();
    key.type_ = Type::Ec;
    // Stays empty for RSA keys, whose algorithms are not matched by curve.
    key.curve_ = *curve;
    key.key_ = k.release_value();
  } else {
    return fmt::format("JWK type \"{}\" not supported", *kty);
  }
  return key;
}

// An RSA key without "alg" suits all six RS and PS algorithms, one marked "RS256" just that one. A
// P-384 key does not suit ES256, though both are EC.
bool PublicKey::suits(Algorithm algorithm) const {
  const auto& i = info(algorithm);
  if (use_ && *use_ != "sig") return false;
  if (alg_ && *alg_ != i.name) return false;
  if (i.family == Family::Ecdsa) return type_ == Type::Ec && curve_ == i.curve;
  return type_ == Type::Rsa;
}

// Every failure gives false, whether the key does not fit, OpenSSL reports an error or the
// signature is wrong.
bool PublicKey::verify(Algorithm algorithm, std::string_view signing_input, std::string_view signature) const {
  if (!key_ || !suits(algorithm)) return false;
  const auto& i = info(algorithm);
  // Declared outside the branch because `signature` is redirected to view it and is read again at
  // the end.
  std::string der;
  if (i.family == Family::Ecdsa) {
    auto converted = ecdsa_raw_to_der(signature, coordinate_size(curve_));
    if (!converted) return false;
    der = std::move(*converted);
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Belongs to the digest context and is freed with it, so it has no owner of its own. Padding
  // must be set after the initialisation that fills it in and before the verification.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, message_digest(algorithm), nullptr, key_.get()) != 1) return false;
  if (i.family == Family::Pss) {
    // JWA: PSS with MGF1 on the same hash and a salt as long as the hash.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, message_digest(algorithm)) != 1)
      return false;
  } else if (i.family == Family::Pkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  }
  // OpenSSL answers 0 for a wrong signature and may answer a negative value for other errors; only
  // 1 means valid.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
}

JoseResult<KeySet> KeySet::parse(const nlohmann::json& document) {
  if (!document.is_object()) return std::string("key set is not a JSON object");
  auto it = document.find("keys");
  if (it == document.end() || !it->is_array()) return std::string("key set has no \"keys\" array");
  KeySet set;
  for (const auto& jwk : *it) {
    auto key = PublicKey::from_jwk(jwk);
    // One unusable key does not spoil the rest: its error is dropped and the loop goes on. The set
    // may end up empty, and verify_compact then reports that no key fits.
    if (key.ok()) set.keys.push_back(key.release_value());
  }
  return set;
}

JoseResult<VerifiedJws> verify_compact(std::string_view token, const KeySet& keys) {
  auto first = token.find('.');
  // If there is no first dot, the search is skipped, as npos + 1 would wrap to 0. For "a.b.c" the
  // dots are at 1 and 3; a third dot is refused below.
  auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::string("JWS is not three dot-separated parts");
  auto header = decode_json_object(token.substr(0, first), "header");
  if (!header.ok()) return header.release_error();
  auto alg_name = member_text(*header, "alg");
  if (!alg_name) return std::string("JWS header without alg");
  auto algorithm = algorithm_from_name(*alg_name);
  if (!algorithm) return fmt::format("JWS algorithm \"{}\" not allowed", *alg_name);
  // No extension is understood here, so a header that marks one as critical must be refused (RFC 7515).
  if (header->contains("crit")) return std::string("JWS header names critical extensions");

  // Pointers into `keys`, which stays unchanged during the call.
  std::vector<const PublicKey*> candidates;
  auto kid = member_text(*header, "kid");
  // member_text gives nothing for a kid of another type, which would look like a header without
  // kid and widen the search to every suitable key.
  if (header->contains("kid") && !kid) return std::string("JWS kid is not a text");
  for (const auto& key : keys.keys) {
    if (!key.suits(*algorithm)) continue;
    // Compares two optionals, so a key without a kid does not match a token that names one.
    if (kid && key.kid() != kid) continue;
    candidates.push_back(&key);
  }
  if (candidates.empty())
    return kid ? fmt::format("no {} key with kid \"{}\" in the key set", *alg_name, *kid)
               : fmt::format("no {} key in the key set", *alg_name);
  // Keys are not tried in turn; an ambiguous choice is an error even if one of them would verify
  // the token.
  if (candidates.size() > 1)
    return kid ? fmt::format("several keys with kid \"{}\" in the key set", *kid)
               : std::string("JWS names no kid and the key set holds several suitable keys");

  auto signature = base64url_decode(token.substr(second + 1));
  if (!signature) return std::string("JWS signature is not base64url");
  // The signature covers the encoded text as received, "a.b" of "a.b.c", so it must not be rebuilt
  // from the decoded JSON.
  auto signing_input = token.substr(0, second);
  if (!candidates.front()->verify(*algorithm, signing_input, *signature)) return std::string("JWS signature invalid");

  // Decoded only after the signature holds, so no claim is parsed from a token that failed the
  // check.
  auto payload = decode_json_object(token.substr(first + 1, second - first - 1), "payload");
  if (!payload.ok()) return payload.release_error();
  // The key is copied into the result and shares the OpenSSL object, so the result does not depend
  // on the lifetime of `keys`.
  return VerifiedJws{header.release_value(), payload.release_value(), *algorithm, *candidates.front()};
}

}  // namespace tessaro::sso::jose
