/*
 * Awaits one probe per command and wraps the JSON of its outcome in a successful Result, so a
 * probe that failed still resolves the call.
 */
#include "commands/netprobe_commands.hpp"

#include <nlohmann/json.hpp>

#include "netprobe/rtt_probe.hpp"
#include "netprobe/throughput_probe.hpp"

namespace tessaro::commands {

// The address is taken by value and so lives in the coroutine's frame, whatever becomes of the
// caller's string.
rt::Task<Result<nlohmann::ordered_json>> netprobe_rtt(std::string url) {
  auto result = co_await netprobe::probe_rtt(std::move(url));
  co_return Result<nlohmann::ordered_json>(netprobe::to_json(result));
}

rt::Task<Result<nlohmann::ordered_json>> netprobe_download(std::string url, std::uint64_t max_bytes) {
  auto result = co_await netprobe::probe_download(std::move(url), max_bytes);
  co_return Result<nlohmann::ordered_json>(netprobe::to_json(result));
}

rt::Task<Result<nlohmann::ordered_json>> netprobe_upload(std::string url, std::uint64_t bytes) {
  auto result = co_await netprobe::probe_upload(std::move(url), bytes);
  co_return Result<nlohmann::ordered_json>(netprobe::to_json(result));
}

}  // namespace tessaro::commands
