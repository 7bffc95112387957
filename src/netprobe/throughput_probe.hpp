// The throughput probes: how many bytes come in (download) or go out (upload) in how long, through the
// probes' own HTTP client. Network failures are results, never errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "netprobe/probe_result.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::net {
class HttpClient;
}

namespace tessaro::netprobe {

// The largest upload probe body.
inline constexpr std::uint64_t UPLOAD_PROBE_MAX_BYTES = 4194304;

// The HTTP client of both throughput probes, built once per process on first use: the client's defaults
// (built-in roots, system proxy, no headers of its own) with a 30 s limit per request; when that cannot be
// built, the plain defaults. Null only when no client can be built at all.
std::shared_ptr<net::HttpClient> probe_http_client();

struct ThroughputOptions {
  // The whole probe, from its start; when it passes the probe fails wherever it is.
  std::chrono::milliseconds overall_limit{30000};
  // Download: no further chunk is awaited once this much time has passed since the start (checked between
  // chunks only).
  std::chrono::milliseconds read_limit{15000};
  // Null: probe_http_client().
  std::shared_ptr<net::HttpClient> client;
};

// GETs `url` and counts body bytes until `max_bytes` are reached (the last chunk may pass it), the body
// ends, or the read limit passes. `ok` when some bytes came; a failure is `ok` false, 0 bytes, 0 ms.
rt::Task<ThroughputProbeResult> probe_download(std::string url, std::uint64_t max_bytes,
                                               ThroughputOptions options = {});

// PUTs min(`bytes`, UPLOAD_PROBE_MAX_BYTES) zero bytes to `url`; `ok` when the answer's status is 2xx, timed
// until that status arrived (the answer's body is never read).
rt::Task<ThroughputProbeResult> probe_upload(std::string url, std::uint64_t bytes, ThroughputOptions options = {});

}  // namespace tessaro::netprobe
