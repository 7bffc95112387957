#include "netprobe/probe_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

#include "net/url_syntax.hpp"

namespace tessaro::netprobe {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
using net::url_syntax::is_forbidden_domain_code_point;
using net::url_syntax::is_forbidden_host_code_point;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// Percent-encode sets of the URL standard, as "needs encoding" predicates.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
         c == '`' || c == '{' || c == '}';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }


// "[...]" in the URL standard's serialisation: lower-case hex, the first longest run of two or more zero
// pieces compressed to "::", no embedded IPv4 notation.
std::optional<std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  if (text.find('%') != std::string::npos) return std::nullopt;  // zone identifiers are not URL syntax
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && pieces[i] == 0) continue;
    ignore_zero = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned value = pieces[i];
    do {
      piece.insert(piece.begin(), digits[value & 0xf]);
      value >>= 4;
    } while (value != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    if (std::any_of(input.begin(), input.end(), [](unsigned char c) { return is_forbidden_host_code_point(c); }))
      return std::nullopt;
    std::string out;
    net::url_syntax::append_percent_encoded(out, input, in_c0_control_set);
    return out;
  }
  std::string domain = net::url_syntax::percent_decode(input);
  if (domain.empty()) return std::nullopt;
  for (char& c : domain) {
    auto byte = static_cast<unsigned char>(c);
    // NOTE: no IDNA mapping here; a non-ASCII name is refused instead of being looked up unconverted.
    if (byte >= 0x80 || is_forbidden_domain_code_point(byte)) return std::nullopt;
    c = lower(c);
  }
  if (net::url_syntax::ends_in_a_number(domain)) return net::url_syntax::parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) return (s[0] == '.' && is_single_dot(s.substr(1))) || (is_single_dot(s.substr(0, 3)) && s[3] == '.');
  if (s.size() == 6) return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
  return false;
}

// The path of a hierarchical URL: segments split on '/' (and '\' for special schemes), dot segments
// resolved, each segment percent-encoded. `text` starts after the authority.
std::string parse_path(std::string_view text, bool special) {
  auto is_separator = [special](char c) { return c == '/' || (special && c == '\\'); };
  std::vector<std::string> segments;
  if (text.empty() && !special) return "";
  if (!text.empty() && is_separator(text.front())) text.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    auto segment = text.substr(start, end - start);
    bool at_end = end == text.size();
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (at_end) segments.emplace_back();
    } else {
      std::string encoded;
      net::url_syntax::append_percent_encoded(encoded, segment, in_path_set);
      segments.push_back(std::move(encoded));
    }
    if (at_end) break;
    start = end + 1;
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces are trimmed; tabs and newlines inside are dropped.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view rest = text;

  ParsedUrl url;
  if (rest.empty() || !is_alpha(rest.front())) return std::nullopt;
  std::size_t colon = 0;
  while (colon < rest.size() && rest[colon] != ':') {
    unsigned char c = rest[colon];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ++colon;
  }
  if (colon == rest.size()) return std::nullopt;
  for (char c : rest.substr(0, colon)) url.scheme += lower(c);
  rest.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // The fragment is never needed; the query ends at it.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query_text;
  bool has_query = false;
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    query_text = rest.substr(question + 1);
    rest = rest.substr(0, question);
    has_query = true;
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority;
  if (url.scheme == "file") {
    has_authority = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);
    if (has_authority) rest.remove_prefix(2);
  } else if (special) {
    // Special schemes always have an authority; any run of slashes before it is skipped.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else {
    has_authority = rest.substr(0, 2) == "//";
    if (has_authority) rest.remove_prefix(2);
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    bool has_credentials = false;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
      has_credentials = true;
    }
    std::size_t split_at = std::min(net::url_syntax::port_colon(authority), authority.size());
    std::string_view host_text = authority.substr(0, split_at);
    bool has_port = split_at < authority.size();
    if (host_text.empty()) {
      if (special && url.scheme != "file") return std::nullopt;
      if (has_port || has_credentials) return std::nullopt;
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::nullopt;
      if (url.scheme == "file" && *host == "localhost") host = "";
      url.host = std::move(*host);
    }
    if (has_port) {
      std::string_view port_text = authority.substr(split_at + 1);
      if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (unsigned char c : port_text) {
          if (!is_digit(c)) return std::nullopt;
          port = port * 10 + (c - '0');
          if (port > 65535) return std::nullopt;
        }
        if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
      }
    }
    url.path = parse_path(rest, special);
  } else if (special || (!rest.empty() && rest.front() == '/')) {
    url.path = parse_path(rest, special);
  } else {
    net::url_syntax::append_percent_encoded(url.path, rest, in_c0_control_set);  // opaque path, e.g. "mailto:a@b"
  }

  if (has_query) {
    url.query.emplace();
    net::url_syntax::append_percent_encoded(*url.query, query_text, special ? in_special_query_set : in_query_set);
  }
  return url;
}

std::optional<ProbeAddress> probe_address(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  ProbeAddress address;
  address.host_header = *url->host;
  std::string_view bare = address.host_header;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  address.connect_host = std::string(bare);
  address.port = url->port.value_or(default_port(url->scheme).value_or(443));
  address.target = url->path;
  if (url->query) address.target += "?" + *url->query;
  address.use_tls = url->scheme == "https";
  return address;
}

}  // namespace tessaro::netprobe
