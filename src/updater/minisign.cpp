/*
 * Turns minisign key and signature texts into fixed-size binary fields and checks them with
 * libsodium, handing failures back as error results. Text is split into lines, the base64 lines
 * are decoded, and fields are then picked out by offset, so the length checks must stay ahead of
 * the copies. Verification runs from cheap to costly: layout, algorithm, key id, the signature
 * over the message, and last the signature over the trusted comment. That comment is returned only
 * once both signatures hold, so the caller can compare it with the release it expects.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tessaro::updater::minisign {
namespace {

AppError signature_error(std::string_view why) {
  return AppError::other("signature verification failed: " + std::string(why));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return s;
}

// Splits into lines, dropping "\r" at line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  // These views point into `text`, which must outlive them. A final newline adds no empty line:
  // "a\nb\n" gives two.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Must come before the next step: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool ensure_sodium() {
  // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure; the static
  // runs it once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  ensure_sodium();
  text = trim(text);
  // Four characters carry three bytes, and the extra 3 leave room for an incomplete last group: 56
  // characters reserve 45 bytes for the 42 of a key.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success, hence the comparison with the end of the text below.
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return AppError::other("signature: invalid base64");
  out.resize(len);
  return out;
}

Result<PublicKey> PublicKey::from_file_text(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2 || lines[0].substr(0, 18) != "untrusted comment:")
    return signature_error("public key is not a minisign public-key file");
  auto raw = decode_base64(lines[1]);
  if (!raw.ok()) return signature_error("public key is not valid base64");
  const auto& bytes = raw.value();
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the copies below rely on this length.
  if (bytes.size() != 42 || bytes.compare(0, 2, "Ed") != 0)
    return signature_error("public key has an unsupported algorithm or length");
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes.data() + 2, 8);
  std::memcpy(key.key.data(), bytes.data() + 10, 32);
  return key;
}

Result<PublicKey> PublicKey::from_base64_file(std::string_view base64) {
  auto file = decode_base64(base64);
  if (!file.ok()) return signature_error("public key is not valid base64");
  return from_file_text(file.value());
}

Result<std::string> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                           std::string_view signature_text) {
  if (!ensure_sodium()) return signature_error("crypto library unavailable");
  auto lines = lines_of(signature_text);
  if (lines.size() < 4 || lines[0].substr(0, 18) != "untrusted comment:")
    return signature_error("not a minisign signature");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) return signature_error("missing trusted comment");
  auto trusted_comment = lines[2].substr(kTrusted.size());

  auto sig = decode_base64(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (!sig.ok() || sig.value().size() != 74) return signature_error("malformed signature line");
  const auto& s = sig.value();
  auto alg = std::string_view(s).substr(0, 2);
  if (alg != "Ed" && alg != "ED") return signature_error("unsupported signature algorithm");
  if (std::memcmp(s.data() + 2, key.key_id.data(), 8) != 0) return signature_error("key id mismatch");
  auto* sig_bytes = reinterpret_cast<const unsigned char*>(s.data() + 10);

  bool valid;
  // The prehashed form signs the unkeyed 64-byte digest, not the package itself.
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, message.data(), message.size(), nullptr, 0);
    valid = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data()) == 0;
  } else {
    valid = crypto_sign_verify_detached(sig_bytes, message.data(), message.size(), key.key.data()) == 0;
  }
  if (!valid) return signature_error("the package does not match its signature");

  auto global = decode_base64(lines[3]);
  if (!global.ok() || global.value().size() != 64) return signature_error("malformed global signature");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which ties the comment to this one signature.
  std::string signed_comment(s.data() + 10, 64);
  signed_comment += trusted_comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.value().data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return signature_error("the trusted comment does not match its signature");
  // Copied, because the view points into the caller's signature text.
  return std::string(trusted_comment);
}

}  // namespace tessaro::updater::minisign
