/*
 * Generates key pairs with OpenSSL and turns them into public JWKs, signatures and compact JWS
 * tokens. make_jws() builds the header, has signing_input() encode and join it with the claims,
 * and appends what sign() returns for that text. An empty curve_ marks an RSA key, and jwk()
 * chooses its members by it. The header's alg isn't compared with the algorithm used to sign, so
 * tokens that contradict themselves can be made.
 */
#include "token_forge.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "sso/base64url.hpp"

namespace tessaro::sso::forge {
namespace {

// With width 0 the number takes its shortest form, as n and e need. Otherwise it is padded with
// zeros on the left, and a number too large for the width throws.
std::string bn_bytes(const BIGNUM* bn, std::size_t width = 0) {
  std::size_t size = width ? width : static_cast<std::size_t>(BN_num_bytes(bn));
  std::string out(size, '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) < 0)
    throw std::runtime_error("BN_bn2binpad");
  return out;
}

// Because bn starts as null, OpenSSL allocates the number, and it has to be freed here.
std::string get_bn(EVP_PKEY* key, const char* name, std::size_t width = 0) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) throw std::runtime_error(name);
  auto out = bn_bytes(bn, width);
  BN_free(bn);
  return out;
}

// 521 bits don't fit in 65 bytes, so a P-521 coordinate takes 66.
std::size_t coordinate(const std::string& curve) { return curve == "P-256" ? 32 : curve == "P-384" ? 48 : 66; }

const EVP_MD* md_for(const std::string& alg) {
  // Drops the two-letter family, so "PS384" and "ES384" both give "384" and share a hash.
  auto bits = alg.substr(2);
  return bits == "384" ? EVP_sha384() : bits == "512" ? EVP_sha512() : EVP_sha256();
}

}  // namespace

SigningKey SigningKey::rsa(std::string kid, int bits) {
  SigningKey k;
  k.kid_ = std::move(kid);
  // The deleter releases the key through OpenSSL. Copies of a SigningKey share one key pair.
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)), EVP_PKEY_free);
  if (!k.key_) throw std::runtime_error("RSA keygen");
  return k;
}

SigningKey SigningKey::ec(std::string kid, std::string curve) {
  SigningKey k;
  k.kid_ = std::move(kid);
  k.curve_ = curve;
  const char* group = curve == "P-256" ? "P-256" : curve == "P-384" ? "P-384" : "P-521";
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group), EVP_PKEY_free);
  if (!k.key_) throw std::runtime_error("EC keygen");
  return k;
}

nlohmann::json SigningKey::jwk() const {
  nlohmann::json j;
  j["kid"] = kid_;
  j["use"] = "sig";
  if (curve_.empty()) {
    j["kty"] = "RSA";
    j["n"] = b64(get_bn(key_.get(), OSSL_PKEY_PARAM_RSA_N));
    j["e"] = b64(get_bn(key_.get(), OSSL_PKEY_PARAM_RSA_E));
  } else {
    j["kty"] = "EC";
    j["crv"] = curve_;
    // JWK coordinates have a fixed width. About one in 256 P-256 coordinates starts with a zero
    // byte, which the shortest form would lose.
    j["x"] = b64(get_bn(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, coordinate(curve_)));
    j["y"] = b64(get_bn(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, coordinate(curve_)));
  }
  return j;
}

std::string SigningKey::sign(const std::string& alg, const std::string& input) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Set by EVP_DigestSignInit and owned by ctx, so it isn't freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, md_for(alg), nullptr, key_.get());
  // Only PS algorithms start with "P". JOSE wants their salt to be as long as the digest.
  if (alg[0] == 'P') {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t length = 0;
  // The first call only asks for the largest possible size. A DER-encoded ECDSA signature can turn
  // out shorter, hence the resize after the second call.
  EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(length, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(length);
  EVP_MD_CTX_free(ctx);
  if (alg[0] != 'E') return sig;
  // DER to R || S.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* ecdsa = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  // JOSE wants R and S at fixed width with no framing, 64 bytes in all for P-256. Both numbers
  // belong to ecdsa and are read before it is freed.
  auto raw =
      bn_bytes(ECDSA_SIG_get0_r(ecdsa), coordinate(curve_)) + bn_bytes(ECDSA_SIG_get0_s(ecdsa), coordinate(curve_));
  ECDSA_SIG_free(ecdsa);
  return raw;
}

std::string SigningKey::public_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key_.get());
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text is copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string b64(const std::string& bytes) { return base64url_encode(bytes); }

std::string signing_input(const nlohmann::json& header, const nlohmann::json& claims) {
  return b64(header.dump()) + "." + b64(claims.dump());
}

std::string make_jws(const SigningKey& key, const std::string& alg, const nlohmann::json& claims,
                     const nlohmann::json& extra_header) {
  nlohmann::json header = {{"alg", alg}, {"kid", key.kid()}};
  // Entries in extra_header win over alg and kid, while the signature below still uses the alg
  // argument.
  header.update(extra_header);
  auto input = signing_input(header, claims);
  return input + "." + b64(key.sign(alg, input));
}

std::string hmac_sha256(const std::string& secret, const std::string& input) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), out, &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

}  // namespace tessaro::sso::forge
