// Development builds only: the web view trusts the stand-in service's certificates.
//
// WebKitGTK has no per-program trust anchor; it can only be told to accept one given certificate for one
// host. So the program itself checks the certificate that each loopback https source of the policy's
// connect-src presents against the development CA (chain and host name, with OpenSSL), and when it
// verifies, tells the web view to accept exactly that certificate for that host. It keeps checking, so a
// stand-in started later or restarted with a new certificate is picked up. Release builds have no
// development CA and never do any of this.
#pragma once

#include "framework/internal_only.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::framework {

struct HttpsSource {
  std::string host;
  std::uint16_t port = 443;
  bool operator==(const HttpsSource&) const = default;
};

// The "https://<loopback host>[:port]" sources of the policy's connect-src (localhost, 127.0.0.1, [::1]).
std::vector<HttpsSource> loopback_https_sources(std::string_view policy);

// The certificate the server presents, as PEM, when its chain verifies against `ca_pem` for `host`.
std::optional<std::string> verified_certificate(const HttpsSource& source, std::string_view ca_pem);

namespace detail {
struct AppCore;
// Starts the checking thread (development builds with a development CA only).
void start_development_trust(AppCore& app);
}  // namespace detail

}  // namespace tessaro::framework
