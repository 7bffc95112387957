/*
 * Measures how fast a URL delivers or takes bytes. Each entry point notes the start time, picks
 * the caller's client or the shared one, and races a transfer coroutine against the overall limit.
 * The start time is taken before the client is picked, so building the shared client on first use
 * counts in the reported duration.
 */
#include "netprobe/throughput_probe.hpp"

#include <algorithm>
#include <variant>

#include "net/http_client.hpp"

namespace tessaro::netprobe {
namespace {

using Clock = std::chrono::steady_clock;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

rt::Task<ThroughputProbeResult> read_download(Clock::time_point t0, std::string url, std::uint64_t max_bytes,
                                              std::chrono::milliseconds read_limit,
                                              std::shared_ptr<net::HttpClient> client) {
  if (!client) co_return ThroughputProbeResult::failure();
  net::Request request;
  request.url = std::move(url);
  auto opened = co_await client->open(std::move(request));
  if (!opened.ok()) co_return ThroughputProbeResult::failure();
  auto stream = opened.release_value();
  if (!is_success(stream->head().status)) co_return ThroughputProbeResult::failure();

  // Both limits are checked before a chunk is awaited, so the count can overshoot: with max_bytes
  // 100 and chunks of 64, the loop stops at 128 and reports 128.
  std::uint64_t total = 0;
  // Data is counted and dropped chunk by chunk. Dropping the stream ends a body that is not read to its end.
  while (total < max_bytes && Clock::now() - t0 < read_limit) {
    auto chunk = co_await stream->next();
    if (!chunk.ok()) co_return ThroughputProbeResult::failure();
    // An empty value marks the end of the body and keeps the count so far, whereas a read error
    // discards it.
    if (!chunk.value()) break;
    total += chunk.value()->size();
  }
  co_return ThroughputProbeResult{.ok = total > 0, .bytes = total, .ms = whole_ms_u64(Clock::now() - t0)};
}

rt::Task<ThroughputProbeResult> send_upload(Clock::time_point t0, std::string url, std::uint64_t size,
                                            std::shared_ptr<net::HttpClient> client) {
  if (!client) co_return ThroughputProbeResult::failure();
  net::Request request;
  request.method = "PUT";
  request.url = std::move(url);
  // The whole body is held in memory, so the cap applied in probe_upload also bounds this
  // allocation.
  request.body = std::string(size, '\0');
  auto opened = co_await client->open(std::move(request));
  if (!opened.ok()) co_return ThroughputProbeResult::failure();
  if (!is_success(opened.value()->head().status)) co_return ThroughputProbeResult::failure();
  co_return ThroughputProbeResult{.ok = true, .bytes = size, .ms = whole_ms_u64(Clock::now() - t0)};
}

// The probe against its overall limit: a probe still running when the limit passes is a failure.
rt::Task<ThroughputProbeResult> within(std::chrono::milliseconds limit, rt::Task<ThroughputProbeResult> probe) {
  // Index 0 means the probe finished first; otherwise the timer won and any partial count is lost.
  auto outcome = co_await (std::move(probe) || rt::sleep(limit));
  if (outcome.index() != 0) co_return ThroughputProbeResult::failure();
  co_return std::get<0>(outcome);
}

}  // namespace

std::shared_ptr<net::HttpClient> probe_http_client() {
  // The static keeps whatever the first call produced, null included, so a failed build is not
  // retried; concurrent first callers wait for that one build.
  static const std::shared_ptr<net::HttpClient> shared = []() -> std::shared_ptr<net::HttpClient> {
    net::ClientOptions options;
    options.total_timeout = std::chrono::seconds(30);
    if (auto limited = net::HttpClient::create(options); limited.ok()) return limited.release_value();
    auto plain = net::HttpClient::create();
    return plain.ok() ? plain.release_value() : nullptr;
  }();
  return shared;
}

rt::Task<ThroughputProbeResult> probe_download(std::string url, std::uint64_t max_bytes, ThroughputOptions options) {
  const auto t0 = Clock::now();
  auto client = options.client ? options.client : probe_http_client();
  co_return co_await within(options.overall_limit,
                            read_download(t0, std::move(url), max_bytes, options.read_limit, std::move(client)));
}

rt::Task<ThroughputProbeResult> probe_upload(std::string url, std::uint64_t bytes, ThroughputOptions options) {
  // A request for 10000000 bytes sends, and reports, 4194304.
  const auto size = std::min(bytes, UPLOAD_PROBE_MAX_BYTES);
  const auto t0 = Clock::now();
  auto client = options.client ? options.client : probe_http_client();
  co_return co_await within(options.overall_limit, send_upload(t0, std::move(url), size, std::move(client)));
}

}  // namespace tessaro::netprobe
