// Address helpers of the sign-in: form decoding, lossy UTF-8, URL parts and the https rule (form encoding
// is net::form_urlencode).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::sso {

// Form decoding (application/x-www-form-urlencoded): "+" is a blank, "%" with two hex digits is that byte (other "%"
// stay as they are); invalid UTF-8 in the result is replaced with U+FFFD.
std::string form_decode(std::string_view text);
// Invalid UTF-8 sequences replaced with U+FFFD, one per maximal invalid subpart.
std::string utf8_lossy(std::string_view bytes);

struct UrlParts {
  std::string scheme;                // lower case
  std::string host;                  // as the parser gives it ("127.0.0.1", "[::1]" without brackets, "localhost")
  std::string path;                  // with dot segments resolved
  std::optional<std::string> query;  // without "?", still encoded; none when the address has no "?"
};

// Parses an absolute http(s) (or other well-formed) address; nothing when it does not parse.
std::optional<UrlParts> parse_url(std::string_view url);

// True for an https address, or an http address whose host is a loopback name or address (localhost,
// 127.0.0.0/8, ::1): the sign-in's own requests never leave the machine in the clear.
bool is_https_or_loopback(std::string_view url);
bool is_https(std::string_view url);

}  // namespace tessaro::sso
