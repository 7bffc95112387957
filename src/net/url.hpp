// Small URL helpers over libcurl's URL parser: split an address into its parts, and build
// application/x-www-form-urlencoded queries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/result.hpp"

namespace tessaro::net {

struct Url {
  std::string scheme;                   // lower case
  std::string host;                     // as written (case kept), percent-decoded; an IPv6 address keeps its brackets
  std::optional<std::string> zone_id;   // the zone of an IPv6 host ("eth0" of "[fe80::1%25eth0]")
  std::optional<std::uint16_t> port;    // only when the address names one
  std::string path;                     // "/" at least
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The explicit port, else the scheme's usual one (http 80, https 443), else none.
  std::optional<std::uint16_t> port_or_default() const;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Parses an absolute address of any scheme that has a host ("scheme://host..."). The error is
// libcurl's description of what is wrong.
Result<Url, std::string> parse_url(std::string_view text);

// "localhost", "[::1]" or an address of 127.0.0.0/8, as a Url's host is written.
bool is_loopback_host(std::string_view host);

// `location` (a redirect's Location, absolute or relative) resolved against `base` as libcurl's redirect
// following resolves it (a blank is allowed and percent-encoded); none when either is no usable address.
std::optional<Url> resolve_url(std::string_view base, std::string_view location);

// "a=1&b=x+y": names and values form-encoded (a blank becomes "+"; everything but letters, digits
// and "*-._" is percent-encoded with upper-case hex digits), pairs joined by "&" in the given order.
std::string form_urlencode(const QueryParams& params);

// The address with the encoded params appended to its query (keeping any query it already has, and
// keeping the fragment at the end).
std::string append_query(std::string_view url, const QueryParams& params);

}  // namespace tessaro::net
