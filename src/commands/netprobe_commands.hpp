// Command bodies of the network probes. They never reject: every network failure is a result with `ok`
// false; only a missing or ill-typed argument is rejected, by the dispatcher, before they run.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::commands {

// {"ok","latencyMs","dnsMs","tcpMs","tlsMs","ttfbMs"}
rt::Task<Result<nlohmann::ordered_json>> netprobe_rtt(std::string url);
// {"ok","bytes","ms"}
rt::Task<Result<nlohmann::ordered_json>> netprobe_download(std::string url, std::uint64_t max_bytes);
// {"ok","bytes","ms"}
rt::Task<Result<nlohmann::ordered_json>> netprobe_upload(std::string url, std::uint64_t bytes);

}  // namespace tessaro::commands
