/*
 * Pins the JSON text of both probe result types and the conversion of durations to whole
 * milliseconds.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "netprobe/probe_result.hpp"

using namespace tessaro::netprobe;
using namespace std::chrono_literals;

TEST(ProbeResultTest, RttResultKeysInOrder) {
  RttProbeResult result{.ok = true, .latency_ms = 9, .dns_ms = 1, .tcp_ms = 2, .tls_ms = 3, .ttfb_ms = 4};
  // Each number is different, so two swapped fields would show in the text.
  EXPECT_EQ(to_json(result).dump(), R"({"ok":true,"latencyMs":9,"dnsMs":1,"tcpMs":2,"tlsMs":3,"ttfbMs":4})");
}

TEST(ProbeResultTest, ThroughputResultSerialisesCompactly) {
  EXPECT_EQ(serialize_throughput_result({.ok = true, .bytes = 262144, .ms = 31}),
            R"({"ok":true,"bytes":262144,"ms":31})");
  EXPECT_EQ(serialize_throughput_result(ThroughputProbeResult::failure()), R"({"ok":false,"bytes":0,"ms":0})");
  // The largest 64-bit count must keep all its digits; passing through a double or a signed
  // integer would change them.
  EXPECT_EQ(serialize_throughput_result({.ok = true, .bytes = UINT64_MAX, .ms = 1}),
            R"({"ok":true,"bytes":18446744073709551615,"ms":1})");
}

TEST(ProbeResultTest, MillisecondsRoundDownAndCap) {
  EXPECT_EQ(whole_ms_u32(1999999ns), 1u);
  EXPECT_EQ(whole_ms_u32(0ns), 0u);
  // A negative duration becomes 0 instead of wrapping round to a huge unsigned value.
  EXPECT_EQ(whole_ms_u32(-5ms), 0u);
  EXPECT_EQ(whole_ms_u32(std::chrono::hours(24 * 60)), UINT32_MAX);  // 60 days exceed 2^32 ms
  // 60 days are 5,184,000,000 ms, above the 32-bit maximum of 4,294,967,295, so only the 64-bit
  // form keeps the number.
  EXPECT_EQ(whole_ms_u64(std::chrono::hours(24 * 60)), 5184000000u);
}
