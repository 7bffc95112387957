/*
 * Splits addresses with libcurl's URL API and builds query strings by hand. A curl handle lives
 * within one call and `part` copies the strings out of it, so a Url doesn't depend on the handle.
 * resolve_url lets curl join two addresses, then sends the joined text through parse_url, so both
 * routes fill a Url under the same checks. append_query edits the text directly, without parsing
 * the address.
 */
#include "net/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "net/url_syntax.hpp"

namespace tessaro::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// A part the address lacks and a failed read both come back as none. curl allocates the text, so
// it is copied and then released with curl_free.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

Result<Url, std::string> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::string("out of memory");
  // NOTE: any scheme is accepted here; which schemes a request may use is the HTTP client's business.
  std::string copy(text);
  auto rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return std::string(curl_url_strerror(rc));
  Url url;
  url.scheme = part(u.get(), CURLUPART_SCHEME).value_or("");
  auto host = part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::string("address has no host");
  url.host = *host;
  url.zone_id = part(u.get(), CURLUPART_ZONEID);
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size() || value > 65535) return std::string("invalid port");
    url.port = static_cast<std::uint16_t>(value);
  }
  url.path = part(u.get(), CURLUPART_PATH).value_or("/");
  if (url.path.empty()) url.path = "/";
  url.query = part(u.get(), CURLUPART_QUERY);
  url.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return url;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The second test keeps out names that merely begin like an address, such as
  // "127.0.0.1.example.com".
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

std::optional<Url> resolve_url(std::string_view base, std::string_view location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string base_text(base), location_text(location);
  // Setting an address on a handle that holds one resolves it against that one, as a browser does. NOTE: with
  // the flags libcurl's own redirect following sets (a blank allowed and percent-encoded), so the address
  // checked is the one libcurl then goes to.
  constexpr unsigned kLocationFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location_text.c_str(), kLocationFlags) != CURLUE_OK)
    return std::nullopt;
  auto full = part(u.get(), CURLUPART_URL);
  if (!full) return std::nullopt;
  auto parsed = parse_url(*full);
  if (!parsed.ok()) return std::nullopt;
  return parsed.release_value();
}

std::string form_urlencode(const QueryParams& params) {
  // Everything but letters, digits, "*-._" and the blank is percent-encoded ("+" too); then a blank is "+".
  auto encode = [](std::string& out, std::string_view text) {
    const auto start = out.size();
    url_syntax::append_percent_encoded(out, text, [](unsigned char c) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                   c == '.' || c == '_' || c == ' ';
      return !plain;
    });
    // A literal "+" is already "%2B" by now, so "a b+c" becomes "a+b%2Bc" and the two stay
    // distinct.
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), ' ', '+');
  };
  std::string out;
  for (const auto& [name, value] : params) {
    // Even an empty name and value leave "=", so `out` is empty only before the first pair.
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string append_query(std::string_view url, const QueryParams& params) {
  auto encoded = form_urlencode(params);
  if (encoded.empty()) return std::string(url);
  auto hash = url.find('#');
  auto base = url.substr(0, hash);
  std::string out(base);
  auto question = base.find('?');
  if (question == std::string_view::npos) out += '?';
  else if (!base.ends_with('?') && !base.ends_with('&')) out += '&';
  out += encoded;
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

}  // namespace tessaro::net
