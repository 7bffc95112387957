// The round-trip probe: one fresh connection to a URL, timing name lookup, TCP connect, TLS handshake and
// the wait for the first answer byte separately. It opens its own TCP and TLS connection (no HTTP client,
// no proxy, no reuse) so that each phase can be timed on its own. Network failures are results, not errors.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "netprobe/probe_result.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::netprobe {

// The probe's TLS client configuration: the given trust anchors, TLS 1.3 and 1.2, peer verification, no
// client certificate, no ALPN. Read-only once built; shared by concurrent probes.
class ProbeTlsConfig;

// Builds a configuration trusting the certificates in `trust_pem` (at least one).
Result<std::shared_ptr<const ProbeTlsConfig>> make_probe_tls_config(std::string_view trust_pem);

// The process's configuration over the built-in roots, built once on first use (also when several probes
// start together). Null only if no root could be loaded; TLS probes then fail at the handshake.
std::shared_ptr<const ProbeTlsConfig> probe_tls_config();

struct RttProbeOptions {
  // Limit of each phase: lookup, connect, handshake, request to first byte.
  std::chrono::milliseconds stage_limit{8000};
  // Null: probe_tls_config().
  std::shared_ptr<const ProbeTlsConfig> tls;
};

// Probes `url` once. Never fails: a failure is `ok` false with the durations measured until then.
rt::Task<RttProbeResult> probe_rtt(std::string url, RttProbeOptions options = {});

// Whether the connect host can name a TLS server: an IP address, or a DNS name of labels of letters,
// digits, '-' and '_' (1 to 63 characters, no '-' at either end), 253 characters at most.
bool is_valid_server_name(std::string_view host);

// The request text of the probe, byte for byte.
std::string probe_request_text(std::string_view target, std::string_view host_header);

}  // namespace tessaro::netprobe
