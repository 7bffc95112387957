// Minisign signatures (Ed25519, legacy "Ed" over the message or prehashed "ED" over its BLAKE2b-512),
// verified with libsodium: the key id must match, and the trusted comment's global signature must verify.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error/result.hpp"

namespace tessaro::updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The text of a public-key file: an "untrusted comment:" line, then base64("Ed" ‖ key id ‖ key).
  static Result<PublicKey> from_file_text(std::string_view text);
  // The whole public-key file, base64-encoded (how the configuration carries it).
  static Result<PublicKey> from_base64_file(std::string_view base64);
};

// Verifies `message` against a signature file's text (".minisig": untrusted comment, signature line,
// "trusted comment: …", global signature) and answers the trusted comment, which the global signature
// vouches for. Every failure's text names the signature, e.g. "signature verification failed: key id mismatch".
Result<std::string> verify(const PublicKey& key, std::span<const std::uint8_t> message,
                           std::string_view signature_text);

// Decodes standard base64, ignoring surrounding white space; fails on anything else.
Result<std::string> decode_base64(std::string_view text);

}  // namespace tessaro::updater::minisign
