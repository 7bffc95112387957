// URL parsing for the round-trip probe, which opens its own connections and therefore needs the parts of a
// URL the way the web's URL standard reads them: lower-cased scheme, normalised host (IPv4 numbers and IPv6
// addresses in their canonical form), explicit port, and the path and query as a request target. curl's
// parser (net::parse_url) reads the address; the standard's own readings it lacks are added around it.
// Hosts must be ASCII: internationalised names are refused rather than sent unconverted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::netprobe {

struct ParsedUrl {
  std::string scheme;                 // lower case, without ':'
  std::optional<std::string> host;    // serialised: domains lower case, IPv6 in brackets
  std::optional<std::uint16_t> port;  // only when written and not the scheme's default
  std::string path;                   // "/..." for special schemes; may be empty for others
  std::optional<std::string> query;   // without '?'; present (maybe empty) when the URL has a '?'
};

// None when the text is not a URL (no scheme, bad host, bad port, ...) or names no host (file URLs
// included). The fragment is dropped.
std::optional<ParsedUrl> parse_url(std::string_view input);

// Where and how the round-trip probe connects.
struct ProbeAddress {
  std::string host_header;   // the host exactly as the URL writes it (IPv6 keeps its brackets), no port
  std::string connect_host;  // the host without brackets: for the lookup and the TLS server name
  std::uint16_t port = 0;    // explicit port, else the scheme's default, else 443
  std::string target;        // path, plus '?' and the query when the URL has one
  bool use_tls = false;      // only for "https"
};

// None when the text does not parse or has no (or an empty) host.
std::optional<ProbeAddress> probe_address(std::string_view url);

}  // namespace tessaro::netprobe
