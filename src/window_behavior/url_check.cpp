#include "window_behavior/url_check.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/url_syntax.hpp"

namespace tessaro::window_behavior {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
using net::url_syntax::ends_in_a_number;
using net::url_syntax::hex_digit_value;
using net::url_syntax::is_forbidden_domain_code_point;
using net::url_syntax::is_forbidden_host_code_point;
using net::url_syntax::is_hex_digit;

bool is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

// The IPv6 parser's failures, on the text between the brackets.
bool valid_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  // Counts the 16-bit groups passed so far; "::" takes one itself, so "::1" ends at 2.
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Reads past the end give -1, which the unsigned cast keeps apart from byte 0xFF, so looking
  // ahead needs no bounds check.
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compress) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // A fifth hex digit is left unread and refused below, being neither a colon nor the end.
    while (length < 4 && at(p) != -1 && is_hex_digit(static_cast<char>(at(p)))) {
      value = value * 0x10 + hex_digit_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address in the last two pieces.
      if (length == 0) return false;
      // The digits were read as hex; go back and read them as decimal.
      p -= static_cast<std::size_t>(length);
      // The embedded address fills two groups, so at most six may come before it.
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<int> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return false;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return false;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          // A digit after a lone 0 is refused, so "01" fails while "0" passes. The limit is tested
          // at each digit, so the number cannot overflow.
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return false;
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return false;
          ++p;
        }
        // Two decimal numbers share one group: 192 then 168 gives 192 * 256 + 168 = 49320.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // "1:" fails here, while "1::" goes on to its second colon.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // "::" stands for whatever groups are lacking; without it exactly eight are required.
  if (compress) return true;
  return piece == 8;
}

// Domain to ASCII, not strict: ASCII is lower-cased; anything else goes through IDNA.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out = domain;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  } else {
    // Percent-decoded bytes need not be UTF-8. The check also refuses an embedded NUL, at which
    // c_str() would cut the name short.
    if (!g_utf8_validate(domain.data(), static_cast<gssize>(domain.size()), nullptr)) return std::nullopt;
    gchar* converted = g_hostname_to_ascii(domain.c_str());
    if (!converted) return std::nullopt;
    out = converted;
    g_free(converted);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The host parser's failures.
bool valid_host(std::string_view host, bool special) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    return valid_ipv6(host.substr(1, host.size() - 2));
  }
  if (!special)
    return std::none_of(host.begin(), host.end(),
                        [](char c) { return is_forbidden_host_code_point(static_cast<unsigned char>(c)); });
  // Decoding comes first and forbidden characters are tested on the result, so "a%2Fb" is refused
  // for its slash.
  auto ascii = domain_to_ascii(net::url_syntax::percent_decode(host));
  if (!ascii) return false;
  if (std::any_of(ascii->begin(), ascii->end(),
                  [](char c) { return is_forbidden_domain_code_point(static_cast<unsigned char>(c)); }))
    return false;
  if (ends_in_a_number(*ascii)) return net::url_syntax::parse_ipv4(*ascii).has_value();
  return true;
}

bool valid_port(std::string_view port) {
  if (!std::all_of(port.begin(), port.end(), is_digit)) return false;
  std::uint32_t value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// The authority between "//" and the path: userinfo never fails; host and port may.
bool valid_authority(std::string_view authority, bool special, bool file) {
  // The last "@" ends the credentials, so "a@b@host" leaves "host".
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;  // credentials with no host
  }
  const std::size_t colon = net::url_syntax::port_colon(authority);
  auto host = authority.substr(0, colon);
  if (file) {
    if (colon != std::string_view::npos) return false;  // a file host takes no port
    return host.empty() || valid_host(host, true);
  }
  if (colon != std::string_view::npos && host.empty()) return false;
  if (host.empty()) return !special;
  if (!valid_host(host, special)) return false;
  return colon == std::string_view::npos || valid_port(authority.substr(colon + 1));
}

}  // namespace

bool is_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, as do tabs and newlines anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  if (input.empty() || !is_alpha(input[0])) return false;
  std::size_t i = 1;
  while (i < input.size() &&
         (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' || input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return false;
  std::string scheme = input.substr(0, i);
  // Setting bit 0x20 lower-cases letters and leaves digits, "+", "-" and "." unchanged, since they
  // already carry it.
  for (char& c : scheme) c = static_cast<char>(c | 0x20);
  std::string_view rest = std::string_view(input).substr(i + 1);

  const bool special = is_special(scheme);
  const bool file = scheme == "file";
  // "file" is among the special schemes, so a backslash counts as a slash there too.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  std::size_t start;
  if (file) {
    // "file:" + two slashes has a host; anything else is a path.
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return true;
    start = 2;
  } else if (special) {
    start = 0;
    while (start < rest.size() && is_slash(rest[start])) ++start;  // any number of slashes
  } else {
    // Without "//" a non-special URL has a path (possibly opaque): nothing there can fail.
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return true;
    start = 2;
  }
  std::size_t end = start;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  auto authority = rest.substr(start, end - start);
  // A file URL whose "host" is a drive letter ("file://C:/") has a path instead.
  if (file && authority.size() == 2 && is_alpha(authority[0]) && (authority[1] == ':' || authority[1] == '|'))
    return true;
  return valid_authority(authority, special, file);
}

}  // namespace tessaro::window_behavior
