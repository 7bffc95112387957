/*
 * Measures download and upload probes against loopback peers whose pace, length, status and stalls
 * are scripted by body_source() and upload_sink(). Downloads end successfully at the byte cap, at
 * the read limit or at the end of the body, while an overall timeout, a bad status or a broken
 * transfer gives an all-zero failure. Uploads send a capped number of bytes and are timed until
 * the status arrives. The bounds on the times are wide because the tests run on real clocks.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "loopback_peer.hpp"
#include "net/http_client.hpp"
#include "net/trust.hpp"
#include "netprobe/throughput_probe.hpp"
#include "runtime/runtime.hpp"
#include "standin_process.hpp"

using namespace tessaro::netprobe;
using namespace tessaro::test_support;
using namespace std::chrono_literals;
namespace rt = tessaro::rt;
using Clock = std::chrono::steady_clock;

namespace {

std::string head(int status, const std::string& reason, std::optional<std::uint64_t> length) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n";
  if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
  return text + "\r\n";
}

std::optional<std::uint64_t> content_length(const std::string& request_head) {
  // The marker is 18 characters long with its leading line break, hence the offset below; stoull
  // then stops at the carriage return. The search is case-sensitive.
  auto at = request_head.find("\r\nContent-Length: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(request_head.substr(at + 18));
}

// Answers after `delay_before_head` with a body of `total` bytes written in `chunk`-byte pieces, waiting
// `pause` between pieces; with `stall_after`, stops writing (and holds the connection) after that many.
PeerHandler body_source(std::uint64_t total, std::size_t chunk, std::chrono::milliseconds pause = 0ms,
                        std::optional<std::uint64_t> stall_after = std::nullopt,
                        std::chrono::milliseconds delay_before_head = 0ms, int status = 200) {
  // Everything is captured by copy because the handler runs after this function has returned and
  // its parameters are gone.
  return [=](Exchange& exchange) {
    if (delay_before_head.count() > 0 && !exchange.pause(delay_before_head)) return;
    // A false result from write() or pause() ends the handler; without these exits a huge body
    // would go on after the client had stopped reading.
    if (!exchange.write(head(status, status == 200 ? "OK" : "Not Found", total))) return;
    const std::string piece(chunk, 'x');
    std::uint64_t sent = 0;
    while (sent < total) {
      // Checked between pieces, so the stall comes at the first whole piece at or past the mark:
      // 1000-byte pieces with a mark of 5000 stop after five. Holding the connection makes the
      // client see silence instead of an early end.
      if (stall_after && sent >= *stall_after) return exchange.hold();
      // The last piece is trimmed to fit the declared length: 300000 bytes in pieces of 16384 are
      // 18 full ones and a final 5088.
      auto size = std::min<std::uint64_t>(chunk, total - sent);
      if (!exchange.write(std::string_view(piece).substr(0, size))) return;
      sent += size;
      if (pause.count() > 0 && !exchange.pause(pause)) return;
    }
  };
}

// Reads a PUT body of its declared length, waits `delay`, then answers with `status`.
PeerHandler upload_sink(int status, std::chrono::milliseconds delay = 0ms) {
  return [=](Exchange& exchange) {
    // The whole body is taken before any status is sent, so the client's time covers the full
    // transfer.
    if (!exchange.read_body()) return;
    if (delay.count() > 0 && !exchange.pause(delay)) return;
    exchange.write(head(status, status == 200 ? "OK" : "Forbidden", 0));
  };
}

ThroughputProbeResult download(const std::string& url, std::uint64_t max_bytes, ThroughputOptions options = {}) {
  return rt::block_on(probe_download(url, max_bytes, std::move(options)));
}

ThroughputProbeResult upload(const std::string& url, std::uint64_t bytes, ThroughputOptions options = {}) {
  return rt::block_on(probe_upload(url, bytes, std::move(options)));
}

// A failure also reports 0 ms. A 2xx download without any bytes is different: ok is false there
// too, but its time is kept.
void expect_failure(const ThroughputProbeResult& result) {
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.bytes, 0u);
  EXPECT_EQ(result.ms, 0u);
}

TEST(ThroughputProbeTest, DownloadStopsOnceMaxBytesArrived) {
  constexpr std::uint64_t kBody = 8 << 20;
  LoopbackPeer peer(body_source(kBody, 64 << 10));
  auto result = download(peer.url("/blob"), 100000);
  EXPECT_TRUE(result.ok);
  EXPECT_GE(result.bytes, 100000u);  // the last chunk may carry the count past the cap
  // The body is 8 MiB and the cap about 0.1 MB, so a count below the body size shows that the
  // transfer was cut short.
  EXPECT_LT(result.bytes, kBody);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].head.rfind("GET /blob HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(peer.requests()[0].head.find("User-Agent"), std::string::npos);  // no headers of the program's own
}

TEST(ThroughputProbeTest, DownloadCountsAWholeShortBody) {
  LoopbackPeer peer(body_source(300000, 16 << 10));
  auto result = download(peer.url("/"), 1 << 20);
  EXPECT_TRUE(result.ok);
  // The body ends well under the cap of 1,048,576, so the count must be exact here, not merely a
  // lower bound.
  EXPECT_EQ(result.bytes, 300000u);
}

TEST(ThroughputProbeTest, DownloadStopsAtTheFirstChunkAfterTheReadLimit) {
  // An endless trickle: 4 KiB every 50 ms.
  LoopbackPeer peer(body_source(1ull << 40, 4096, 50ms));
  auto started = Clock::now();
  // The two limits end differently: read_limit stops the reading with a success, overall_limit
  // makes a failure. At 10 s the latter stays out of the way.
  auto result = download(peer.url("/"), 1ull << 40, {.overall_limit = 10s, .read_limit = 400ms});
  auto waited = Clock::now() - started;
  EXPECT_TRUE(result.ok);
  EXPECT_GT(result.bytes, 0u);
  // The read limit takes effect when a chunk arrives. With one every 50 ms, the first after 400 ms
  // ends the probe, so the result lies a little above the limit.
  EXPECT_GE(result.ms, 400u);
  EXPECT_LT(result.ms, 1500u);
  // Measured from outside, this shows that the call itself returned promptly and did not merely
  // report a short time.
  EXPECT_LT(waited, 2s);
}

TEST(ThroughputProbeTest, DownloadEdgeCounts) {
  {
    SCOPED_TRACE("maxBytes 0 reads no body and times the status");
    LoopbackPeer peer(body_source(1 << 20, 64 << 10, 0ms, std::nullopt, 150ms));
    auto result = download(peer.url("/"), 0);
    // Success needs at least one byte, so asking for none cannot be ok even though the status was
    // 200.
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_GE(result.ms, 150u);
  }
  {
    SCOPED_TRACE("maxBytes 1 takes one chunk");
    // NOTE: a chunk is whatever the client holds when asked, but the client pauses a transfer once about
    // 1 MiB waits unread, so one chunk never carries the whole 8 MiB.
    LoopbackPeer peer(body_source(8 << 20, 64 << 10));
    auto result = download(peer.url("/"), 1);
    EXPECT_TRUE(result.ok);
    EXPECT_GE(result.bytes, 1u);
    EXPECT_LT(result.bytes, 8u << 20);
  }
  {
    SCOPED_TRACE("2xx with an empty body");
    // With a total of 0 the write loop never runs: the peer waits 100 ms, then sends a head
    // declaring an empty body.
    LoopbackPeer peer(body_source(0, 1, 0ms, std::nullopt, 100ms));
    auto result = download(peer.url("/"), 1000);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.bytes, 0u);
    EXPECT_GE(result.ms, 100u);
  }
}

TEST(ThroughputProbeTest, DownloadFailuresReportNothing) {
  {
    SCOPED_TRACE("404");
    LoopbackPeer peer(body_source(1000, 1000, 0ms, std::nullopt, 0ms, 404));
    expect_failure(download(peer.url("/missing"), 1000));
  }
  {
    SCOPED_TRACE("body cut short");
    // The head promises 100000 bytes, but the handler returns after 1000 and the connection
    // closes. The bytes that did arrive must not be reported.
    LoopbackPeer peer([](Exchange& exchange) { exchange.write(head(200, "OK", 100000) + std::string(1000, 'x')); });
    expect_failure(download(peer.url("/"), 1 << 20));
  }
  {
    SCOPED_TRACE("stalls mid-body past the overall limit");
    LoopbackPeer peer(body_source(1 << 20, 1000, 0ms, 5000));
    auto started = Clock::now();
    // 5000 bytes have arrived by the time the peer falls silent, yet running into the overall
    // limit discards them.
    expect_failure(download(peer.url("/"), 1 << 20, {.overall_limit = 500ms}));
    EXPECT_LT(Clock::now() - started, 3s);
  }
  {
    SCOPED_TRACE("closed port, unparsable address");
    expect_failure(download("http://127.0.0.1:" + std::to_string(closed_port()) + "/", 1000));
    expect_failure(download("not a url", 1000));
  }
}

TEST(ThroughputProbeTest, UploadSendsAtMostTheCapInZeros) {
  LoopbackPeer peer(upload_sink(200));
  auto result = upload(peer.url("/sink"), 10'000'000);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.bytes, UPLOAD_PROBE_MAX_BYTES);
  ASSERT_EQ(peer.requests().size(), 1u);
  const auto request = peer.requests()[0];
  // The cap has to agree in three places: the reported count, the bytes the peer received and the
  // declared length. Reporting the requested 10,000,000 would overstate the speed.
  EXPECT_EQ(request.body_bytes, UPLOAD_PROBE_MAX_BYTES);
  EXPECT_EQ(request.head.rfind("PUT /sink HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(content_length(request.head), UPLOAD_PROBE_MAX_BYTES);
}

TEST(ThroughputProbeTest, UploadIsTimedUntilTheStatus) {
  LoopbackPeer peer(upload_sink(200, 200ms));
  auto result = upload(peer.url("/"), 262144);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.bytes, 262144u);
  // The peer waits 200 ms after the last body byte, so this holds only if the clock runs on until
  // the status.
  EXPECT_GE(result.ms, 200u);
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].body_bytes, 262144u);
}

TEST(ThroughputProbeTest, UploadOfNothingStillSucceeds) {
  LoopbackPeer peer(upload_sink(200));
  auto result = upload(peer.url("/"), 0);
  // An upload is judged by its status, so sending nothing succeeds, whereas a download of nothing
  // does not.
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.bytes, 0u);
  ASSERT_EQ(peer.requests().size(), 1u);
  // An absent header would give nullopt, which never equals 0, so the request must state its zero
  // length explicitly.
  EXPECT_EQ(content_length(peer.requests()[0].head), 0u);
}

TEST(ThroughputProbeTest, UploadFailuresReportNothing) {
  {
    SCOPED_TRACE("403");
    LoopbackPeer peer(upload_sink(403));
    expect_failure(upload(peer.url("/"), 1000));
  }
  {
    SCOPED_TRACE("no answer within the overall limit");
    LoopbackPeer peer(never_answer());
    expect_failure(upload(peer.url("/"), 1000, {.overall_limit = 300ms}));
  }
  expect_failure(upload("http://127.0.0.1:" + std::to_string(closed_port()) + "/", 1000));
}

// https through the probes' own client, which trusts the stand-in's CA in development builds.
TEST(ThroughputProbeStandinTest, DownloadAndUploadOverHttps) {
  if (tessaro::net::development_ca_pem().empty()) GTEST_SKIP() << "not a development build";
  std::string why;
  if (!StandinProcess::available(&why)) GTEST_SKIP() << why;
  StandinProcess standin;
  const std::string api_base = standin.api_base();
  auto down = download(api_base + "/health", 1 << 20);
  EXPECT_TRUE(down.ok);
  EXPECT_GT(down.bytes, 0u);
  auto up = upload(standin.addresses()["probeUrl"], 262144);  // the probe address answers 204 to any method
  EXPECT_TRUE(up.ok);
  EXPECT_EQ(up.bytes, 262144u);
  expect_failure(download(api_base + "/no-such-route", 1 << 20));  // 404
}

TEST(ThroughputProbeTest, OneClientPerProcess) {
  std::vector<std::future<tessaro::net::HttpClient*>> firsts;
  for (int i = 0; i < 8; ++i)
    firsts.push_back(std::async(std::launch::async, [] { return probe_http_client().get(); }));
  std::set<tessaro::net::HttpClient*> seen;
  for (auto& first : firsts) seen.insert(first.get());
  // Eight threads ask at once, and a single distinct pointer means they all received the same
  // client.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_NE(*seen.begin(), nullptr);
}

}  // namespace
