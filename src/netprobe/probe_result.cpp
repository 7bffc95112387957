/*
 * Turns probe results into JSON and measured durations into whole milliseconds. ordered_json keeps
 * insertion order, so the order of the assignments in to_json is the order of keys in the text.
 */
#include "netprobe/probe_result.hpp"

#include <limits>

#include <nlohmann/json.hpp>

namespace tessaro::netprobe {

nlohmann::ordered_json to_json(const RttProbeResult& result) {
  nlohmann::ordered_json json;
  json["ok"] = result.ok;
  json["latencyMs"] = result.latency_ms;
  json["dnsMs"] = result.dns_ms;
  json["tcpMs"] = result.tcp_ms;
  json["tlsMs"] = result.tls_ms;
  json["ttfbMs"] = result.ttfb_ms;
  return json;
}

nlohmann::ordered_json to_json(const ThroughputProbeResult& result) {
  nlohmann::ordered_json json;
  json["ok"] = result.ok;
  json["bytes"] = result.bytes;
  json["ms"] = result.ms;
  return json;
}

std::string serialize_throughput_result(const ThroughputProbeResult& result) { return to_json(result).dump(); }

std::uint64_t whole_ms_u64(std::chrono::steady_clock::duration elapsed) {
  // A negative duration ends here too; converted to unsigned, it would become a huge number.
  if (elapsed <= elapsed.zero()) return 0;
  // Durations of the steady clock fit in 64-bit milliseconds; the cap is the type's own.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint32_t whole_ms_u32(std::chrono::steady_clock::duration elapsed) {
  auto ms = whole_ms_u64(elapsed);
  // Without the cap, 4294967296 ms (about 49.7 days) would wrap to 0 in 32 bits.
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(ms);
}

}  // namespace tessaro::netprobe
