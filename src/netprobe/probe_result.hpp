// The replies of the network probes and their JSON forms (keys in a fixed order).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tessaro::netprobe {

struct RttProbeResult {
  bool ok = false;
  std::uint32_t latency_ms = 0;
  std::uint32_t dns_ms = 0;
  std::uint32_t tcp_ms = 0;
  std::uint32_t tls_ms = 0;   // 0 for plain TCP
  std::uint32_t ttfb_ms = 0;  // request written to first answer byte
};

struct ThroughputProbeResult {
  bool ok = false;
  std::uint64_t bytes = 0;
  std::uint64_t ms = 0;

  static ThroughputProbeResult failure() { return {}; }
};

// {"ok", "latencyMs", "dnsMs", "tcpMs", "tlsMs", "ttfbMs"}
nlohmann::ordered_json to_json(const RttProbeResult& result);
// {"ok", "bytes", "ms"}
nlohmann::ordered_json to_json(const ThroughputProbeResult& result);
// The compact text of to_json, e.g. {"ok":true,"bytes":262144,"ms":31}.
std::string serialize_throughput_result(const ThroughputProbeResult& result);

// Whole milliseconds, rounded down and capped at the type's largest value.
std::uint32_t whole_ms_u32(std::chrono::steady_clock::duration elapsed);
std::uint64_t whole_ms_u64(std::chrono::steady_clock::duration elapsed);

}  // namespace tessaro::netprobe
