#include "netprobe/probe_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "net/url.hpp"
#include "net/url_syntax.hpp"

namespace tessaro::netprobe {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
using net::url_syntax::append_percent_encoded;
using net::url_syntax::is_forbidden_domain_code_point;
using net::url_syntax::is_forbidden_host_code_point;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Percent-encode sets of the URL standard, as "needs encoding" predicates.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4)
    return (s[0] == '.' && is_single_dot(s.substr(1))) || (is_single_dot(s.substr(0, 3)) && s[3] == '.');
  if (s.size() == 6) return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
  return false;
}

// The path as the URL standard writes it before curl resolves its dot segments: every segment
// percent-encoded, and dot segments written with "%2e" turned into plain dots (curl knows only those).
std::string encode_path(std::string_view text) {
  std::string out;
  while (true) {
    const auto slash = text.find('/');
    const auto segment = text.substr(0, slash);
    if (is_single_dot(segment)) out += '.';
    else if (is_double_dot(segment)) out += "..";
    else append_percent_encoded(out, segment, in_path_set);
    if (slash == std::string_view::npos) return out;
    out += '/';
    text.remove_prefix(slash + 1);
  }
}

// curl writes an IPv4-mapped (or -compatible) IPv6 address with a dotted tail ("[::ffff:1.2.3.4]"); the URL
// standard writes those two pieces in hex too ("[::ffff:102:304]").
std::optional<std::string> ipv6_in_hex(std::string host) {
  const auto colon = host.rfind(':');
  if (host.find('.', colon) == std::string::npos) return host;
  std::array<unsigned char, 4> v4{};
  const std::string tail = host.substr(colon + 1, host.size() - colon - 2);  // without the ']'
  if (inet_pton(AF_INET, tail.c_str(), v4.data()) != 1) return std::nullopt;
  std::array<char, 16> pieces{};
  std::snprintf(pieces.data(), pieces.size(), "%x:%x", v4[0] << 8 | v4[1], v4[2] << 8 | v4[3]);
  return host.substr(0, colon + 1) + pieces.data() + "]";
}

// The host as the URL standard serialises it, from curl's (percent-decoded) reading; none when the standard
// refuses it. NOTE: no IDNA mapping here; a non-ASCII name is refused instead of being looked up unconverted.
std::optional<std::string> normalise_host(const net::Url& url, bool special) {
  if (url.host.front() == '[') {
    if (url.zone_id) return std::nullopt;  // zone identifiers are not URL syntax
    std::string host = url.host;
    std::transform(host.begin(), host.end(), host.begin(), lower);  // curl keeps the case of a dotted form
    return ipv6_in_hex(std::move(host));
  }
  if (!special) {
    if (std::any_of(url.host.begin(), url.host.end(), [](unsigned char c) { return is_forbidden_host_code_point(c); }))
      return std::nullopt;
    std::string out;
    append_percent_encoded(out, url.host, in_c0_control_set);
    return out;
  }
  std::string domain = url.host;
  for (char& c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || is_forbidden_domain_code_point(byte)) return std::nullopt;
    c = lower(c);
  }
  if (net::url_syntax::ends_in_a_number(domain)) return net::url_syntax::parse_ipv4(domain);
  return domain;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces are trimmed; tabs and newlines inside are dropped.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string rest = text;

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
  rest.erase(0, colon + 1);
  // NOTE: a file URL names no host the probe could reach.
  if (url.scheme == "file") return std::nullopt;
  const bool special = default_port(url.scheme).has_value();

  // The fragment is never needed; the query ends at it and is encoded here, the way curl would not.
  rest = rest.substr(0, rest.find('#'));
  if (auto question = rest.find('?'); question != std::string::npos) {
    url.query.emplace();
    append_percent_encoded(*url.query, std::string_view(rest).substr(question + 1),
                           special ? in_special_query_set : in_query_set);
    rest.erase(question);
  }

  if (special) {
    // A special scheme reads '\' as '/' and skips any run of slashes before the host ("http:\\h", "http:h").
    std::replace(rest.begin(), rest.end(), '\\', '/');
    rest.erase(0, rest.find_first_not_of('/'));
  } else if (rest.starts_with("//")) {
    rest.erase(0, 2);
  } else {
    return std::nullopt;  // no authority, so no host
  }
  const auto authority_end = std::min(rest.find('/'), rest.size());
  // The probe sends no user-info; dropping it leaves curl only what it reads alike.
  const auto host_start = rest.rfind('@', authority_end) + 1;  // 0 without one
  if (host_start == authority_end) return std::nullopt;        // no host (curl would take one from the path)
  const std::string_view path_text = std::string_view(rest).substr(authority_end);
  auto parsed =
      net::parse_url(url.scheme + "://" + rest.substr(host_start, authority_end - host_start) + encode_path(path_text));
  if (!parsed) return std::nullopt;

  url.host = normalise_host(*parsed, special);
  if (!url.host) return std::nullopt;
  if (parsed->port != default_port(url.scheme)) url.port = parsed->port;
  // curl reads an empty path as "/"; only a special scheme's path is "/" at least.
  url.path = special || !path_text.empty() ? parsed->path : "";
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
