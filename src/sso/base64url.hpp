// base64url (RFC 4648 section 5) without padding, as JOSE and PKCE use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::sso {

std::string base64url_encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, no padding, no white space, unused trailing bits zero.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tessaro::sso
