/*
 * Decodes form text and takes addresses apart for the sign-in, leaving URL syntax to curl's
 * parser. The https checks go through parse_url, so they judge the scheme and host curl found
 * instead of searching the raw text. Decoding works on bytes first and repairs the UTF-8
 * afterwards.
 */
#include "sso/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>

#include "net/url_syntax.hpp"

namespace tessaro::sso {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to the caller and must go back through curl_free.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// Flags of 0 leave the part percent-encoded. A part the address lacks is an error code in curl and
// nothing here.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

bool is_loopback_host(std::string host) {
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted-quad form only.
  if (host.rfind("127.", 0) != 0) return false;
  // `digits` counts within the current group, so an empty group ("127..0.1") or a trailing dot
  // fails.
  int dots = 0, digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string plus_as_blank(text);
  std::replace(plus_as_blank.begin(), plus_as_blank.end(), '+', ' ');  // "%2B" still decodes to "+"
  // The repair has to follow the decoding: the bytes of one character arrive as separate escapes,
  // as in "%E4%B8%AD".
  return utf8_lossy(net::url_syntax::percent_decode(plus_as_blank));
}

// NOTE: by hand, because GLib's g_utf8_make_valid writes one U+FFFD per byte and this writes one per broken
// sequence ("\xE4\xB8" is one), as the sign-in's callback decoding does.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // Number of continuation bytes the lead byte calls for; 0 means it cannot start a sequence.
    std::size_t need = 0;
    // Narrowed after E0 and F0 to refuse overlong forms, after ED to refuse surrogates, and after
    // F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) need = 2, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) need = 2, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) need = 3, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) need = 3, hi = 0x8F;
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Ends as the count of bytes that fit, lead included, so `i` moves on by at least one. For E4
    // B8 41 it stops at 2: one U+FFFD, then "A" is read afresh.
    std::size_t j = 1;
    for (; j <= need && i + j < bytes.size(); ++j) {
      auto b = static_cast<unsigned char>(bytes[i + j]);
      unsigned char min = j == 1 ? lo : 0x80, max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (j == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      // The maximal valid prefix counts as one invalid sequence.
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  std::string text(url);
  // c_str() would end at the NUL, and curl would judge only the text before it.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // Without flags curl guesses no scheme, so a relative address fails here.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  auto host = part(handle.get(), CURLUPART_HOST);
  auto path = part(handle.get(), CURLUPART_PATH);
  if (!scheme || !host || !path) return std::nullopt;
  parts.scheme = *scheme;
  parts.host = *host;
  // curl keeps the brackets of an IPv6 host; UrlParts promises none.
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  parts.path = *path;
  // curl reports no query both for "…/cb" and "…/cb?"; the text tells them apart.
  parts.query = part(handle.get(), CURLUPART_QUERY);
  if (!parts.query) {
    // Cut at "#" first, because a "?" inside the fragment starts no query: "/cb#a?b" has none,
    // "/cb?#a" has an empty one.
    auto before_fragment = text.substr(0, text.find('#'));
    if (before_fragment.find('?') != std::string::npos) parts.query = std::string();
  }
  return parts;
}

bool is_https(std::string_view url) {
  auto parts = parse_url(url);
  return parts && parts->scheme == "https";
}

// Plain http passes only for a loopback host; an address that does not parse is refused.
bool is_https_or_loopback(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_host(parts->host);
}

}  // namespace tessaro::sso
