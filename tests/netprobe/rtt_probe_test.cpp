/*
 * Runs the round-trip probe against loopback peers and checks both the bytes it sends and the
 * phase times it reports. A probe goes through lookup, connect, TLS for https only, and the wait
 * for the first answer byte; the failure tests break one phase at a time and expect the later ones
 * to read 0. Certificates come from one throwaway CA, which a probe accepts only when the test
 * passes trusting_test_ca() in its options. expect_consistent() ties the phases to the total in
 * nearly every case.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "loopback_peer.hpp"
#include "net/trust.hpp"
#include "netprobe/rtt_probe.hpp"
#include "runtime/runtime.hpp"
#include "standin_process.hpp"
#include "test_ca.hpp"

using namespace tessaro::netprobe;
using namespace tessaro::test_support;
using namespace std::chrono_literals;
namespace rt = tessaro::rt;

namespace {

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Made on first use and then shared, so the certificates issued here and the configuration that
// trusts them come from the same authority.
const TestCa& test_ca() {
  static TestCa ca;
  return ca;
}

ServerCertificate loopback_certificate() { return test_ca().issue_loopback(); }

std::shared_ptr<const ProbeTlsConfig> trusting_test_ca() {
  auto config = make_probe_tls_config(test_ca().cert_pem());
  EXPECT_TRUE(config.ok());
  return config.ok() ? config.release_value() : nullptr;
}

RttProbeResult probe(const std::string& url, RttProbeOptions options = {}) {
  return rt::block_on(probe_rtt(url, std::move(options)));
}

// The whole probe covers its phases: the sum of the rounded-down phases never exceeds it.
void expect_consistent(const RttProbeResult& r) {
  // The first phase is widened to 64 bits, which carries the rest of the sum with it. In 32 bits a
  // large sum could wrap to a small number and let the check pass wrongly.
  EXPECT_GE(std::uint64_t(r.latency_ms), std::uint64_t(r.dns_ms) + r.tcp_ms + r.tls_ms + r.ttfb_ms);
}

TEST(RttProbeTest, HttpTargetSendsTheFixedRequestAndCountsAnyAnswer) {
  LoopbackPeer peer(answer_after(0ms, kNotFound));
  auto result = probe(peer.url("/probe?x=1&y#fragment"));
  EXPECT_TRUE(result.ok);  // a 404 still answers: only the first byte counts
  EXPECT_EQ(result.tls_ms, 0u);
  expect_consistent(result);
  // The count is asserted before requests()[0] is read, because indexing an empty list would be
  // undefined.
  ASSERT_EQ(peer.requests().size(), 1u);
  // The whole head is compared: the fragment is gone, the valueless "y" stays, and Host names no
  // port although the URL did.
  EXPECT_EQ(peer.requests()[0].head,
            "GET /probe?x=1&y HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Tessaro-NetProbe\r\n"
            "Accept: */*\r\nConnection: close\r\n\r\n");
}

TEST(RttProbeTest, DelayBeforeTheFirstByteShowsInTtfb) {
  LoopbackPeer peer(answer_after(200ms, kNotFound));
  auto result = probe(peer.url("/slow"));
  EXPECT_TRUE(result.ok);
  // The peer waits only after the request has reached it, so the full 200 ms fall into this phase,
  // and rounding down cannot bring them below 200.
  EXPECT_GE(result.ttfb_ms, 200u);
  expect_consistent(result);
}

TEST(RttProbeTest, HttpsTargetByNameTimesTheHandshake) {
  LoopbackPeer peer(answer_after(0ms, kNotFound), {.tls = loopback_certificate(), .handshake_delay = 150ms});
  // The URL is built with the name instead of the peer's address, so the probe has to resolve it
  // and match the certificate by DNS name.
  auto url = "https://localhost:" + std::to_string(peer.port()) + "/tls";
  auto result = probe(url, {.tls = trusting_test_ca()});
  EXPECT_TRUE(result.ok);
  EXPECT_GE(result.tls_ms, 150u);

  expect_consistent(result);
  ASSERT_EQ(peer.requests().size(), 1u);
  // The line break straight after the name proves that no port was appended.
  EXPECT_NE(peer.requests()[0].head.find("\r\nHost: localhost\r\n"), std::string::npos);
}

TEST(RttProbeTest, HttpsIpv6LiteralKeepsBracketsInHostOnly) {
  LoopbackPeer peer(answer_after(0ms, kNotFound), {.tls = loopback_certificate(), .bind_address = "::1"});
  auto result = probe(peer.url("/v6"), {.tls = trusting_test_ca()});
  EXPECT_TRUE(result.ok);  // the certificate is checked against the bare address ::1
  ASSERT_EQ(peer.requests().size(), 1u);
  const auto head = peer.requests()[0].head;
  // Cut before User-Agent, the text ends with the Host value, so a port after the bracket would
  // fail the comparison.
  EXPECT_EQ(head.substr(0, head.find("\r\nUser-Agent")), "GET /v6 HTTP/1.1\r\nHost: [::1]");
}

TEST(RttProbeTest, OnlyHttpsUsesTls) {
  LoopbackPeer peer(answer_after(0ms, kNotFound));
  // The peer speaks plain HTTP, so a TLS attempt for wss or an unknown scheme would fail the
  // probe.
  for (const char* scheme : {"ws", "wss", "foo"}) {
    SCOPED_TRACE(scheme);
    auto result = probe(std::string(scheme) + "://" + peer.authority() + "/");
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.tls_ms, 0u);
  }
}

TEST(RttProbeTest, TextsWithoutAHostGiveAllZeros) {
  for (const char* url : {"", "plain words", "mailto:someone@example.com", "http://", "https://[::1"}) {
    SCOPED_TRACE(url);
    auto result = probe(url);
    EXPECT_FALSE(result.ok);
    // With no address to contact, nothing is timed, not even the total; failures in later phases
    // keep the times already measured.
    EXPECT_EQ(result.latency_ms + result.dns_ms + result.tcp_ms + result.tls_ms + result.ttfb_ms, 0u);
  }
}

TEST(RttProbeTest, UnresolvableNameStopsAfterTheLookup) {
  // NOTE: a label longer than 63 characters cannot be put into a DNS query, so the system resolver refuses
  // it before sending anything; under the reserved ".invalid" domain it could not resolve anyway.
  auto result = probe("http://" + std::string(64, 'x') + ".invalid/");
  // dns_ms is left unchecked because even a refused lookup may take measurable time; only the
  // phases after it must be 0.
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.tcp_ms, 0u);
  EXPECT_EQ(result.tls_ms, 0u);
  EXPECT_EQ(result.ttfb_ms, 0u);
  expect_consistent(result);
}

TEST(RttProbeTest, ClosedPortStopsAfterTheConnect) {
  // An https URL is used so that there is a TLS phase to skip: its 0 shows the probe ended at the
  // refused connection.
  auto result = probe("https://127.0.0.1:" + std::to_string(closed_port()) + "/");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.tls_ms, 0u);
  EXPECT_EQ(result.ttfb_ms, 0u);
  expect_consistent(result);
}

TEST(RttProbeTest, HandshakeFailuresStopBeforeTheRequest) {
  // The host goes into the URL and is therefore also the identity that the certificate has to
  // match.
  struct Case {
    const char* name;
    const char* host;
    ServerCertificate certificate;
    bool trust_test_ca;
  };
  // The two mismatches cross over: one certificate has the right name but the wrong address, the
  // other the right address but the wrong name. A match of one kind must not stand in for the
  // other.
  const Case cases[] = {
      // The built-in roots do not know the throwaway CA.
      {"untrusted issuer", "127.0.0.1", loopback_certificate(), false},
      {"address mismatch", "127.0.0.1", test_ca().issue({"localhost"}, {"10.1.2.3"}), true},
      {"name mismatch", "localhost", test_ca().issue({"elsewhere.test"}, {"127.0.0.1"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(answer_after(0ms, kNotFound), {.tls = c.certificate});
    RttProbeOptions options;
    // Left unset, the options make the probe use its built-in roots, which is what the first case
    // needs.
    if (c.trust_test_ca) options.tls = trusting_test_ca();
    auto result = probe("https://" + std::string(c.host) + ":" + std::to_string(peer.port()) + "/", options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.ttfb_ms, 0u);
    // The HTTP request may go out only after the certificate is accepted, so the peer must not
    // have seen one.
    EXPECT_TRUE(peer.requests().empty());
    expect_consistent(result);
  }
}

TEST(RttProbeTest, SilentPeersHitTheStageLimit) {
  // The lower bounds show that the probe waited for the whole limit. The upper ones, ten times as
  // long, leave room for a slow machine but still show that the wait was cut off.
  const auto limit = 300ms;
  {
    SCOPED_TRACE("accepts TCP, never speaks TLS");
    // The handler takes over as soon as TCP connects, so the client's handshake gets no reply. The
    // peer itself has no TLS, which is why the https URL is spelled out below.
    LoopbackPeer peer(never_answer(), {.start = PeerOptions::Start::on_connect});
    auto result = probe("https://" + peer.authority() + "/", {.stage_limit = limit, .tls = trusting_test_ca()});
    EXPECT_FALSE(result.ok);
    EXPECT_GE(result.tls_ms, 300u);
    EXPECT_LT(result.tls_ms, 3000u);
    EXPECT_EQ(result.ttfb_ms, 0u);
    expect_consistent(result);
  }
  {
    SCOPED_TRACE("reads the request, never answers");
    LoopbackPeer peer(never_answer());
    auto result = probe(peer.url("/"), {.stage_limit = limit});
    EXPECT_FALSE(result.ok);
    EXPECT_GE(result.ttfb_ms, 300u);
    EXPECT_LT(result.ttfb_ms, 3000u);
    EXPECT_EQ(peer.requests().size(), 1u);
    expect_consistent(result);
  }
}

TEST(RttProbeTest, ConnectionClosedBeforeAByteIsAFailure) {
  LoopbackPeer peer([](Exchange&) {}, {.tls = loopback_certificate()});  // reads the request, closes
  auto result = probe(peer.url("/"), {.tls = trusting_test_ca()});
  EXPECT_FALSE(result.ok);
  // One recorded request proves that the handshake had succeeded and that the failure came from
  // the missing answer.
  EXPECT_EQ(peer.requests().size(), 1u);
  expect_consistent(result);
}

TEST(RttProbeTest, ServerNamesAreAddressesOrDnsNames) {
  // Addresses count without brackets. In DNS names underscores and one trailing dot are accepted,
  // a label may not be empty or begin or end with a hyphen, and 63 characters is the longest
  // label: the same name with 64 is refused.
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"under_score.example", true},
      {"example.com.", true},
      {std::string(63, 'a') + ".test", true},
      {"", false},
      {"a..b", false},
      {"-a.example", false},
      {"a-.example", false},
      {std::string(64, 'a') + ".test", false},
      {"sp ace.example", false},
      {"opaque%20host", false},
      {std::string(127, 'a') + "." + std::string(126, 'b'), false},  // 254 characters
  };
  for (const auto& [name, valid] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_valid_server_name(name), valid);
  }
}

TEST(RttProbeTest, ConcurrentProbesShareOneConfiguration) {
  // The process-wide configuration is built once however many threads ask first.
  std::vector<std::future<const ProbeTlsConfig*>> firsts;
  // std::launch::async gives each call its own thread; a deferred call would run later inside
  // get(), one after another, and there would be no race to test.
  for (int i = 0; i < 8; ++i) firsts.push_back(std::async(std::launch::async, [] { return probe_tls_config().get(); }));
  std::set<const ProbeTlsConfig*> seen;
  for (auto& first : firsts) seen.insert(first.get());
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_NE(*seen.begin(), nullptr);

  // The 20 ms delay keeps the connections open long enough for the eight probes to overlap.
  LoopbackPeer peer(answer_after(20ms, kNotFound), {.tls = loopback_certificate()});
  auto config = trusting_test_ca();
  std::vector<std::future<RttProbeResult>> probes;
  for (int i = 0; i < 8; ++i)
    probes.push_back(std::async(std::launch::async, [&] { return probe(peer.url("/"), {.tls = config}); }));
  for (auto& p : probes) EXPECT_TRUE(p.get().ok);
  // Eight probes make eight connections, so none reuses another's and each measures its own
  // connect and handshake.
  EXPECT_EQ(peer.connections(), 8);
}

}  // namespace

namespace {

// The development build trusts the stand-in's CA with the probe's own, unchanged TLS configuration.
TEST(RttProbeStandinTest, ProbeAddressOverHttps) {
  if (tessaro::net::development_ca_pem().empty()) GTEST_SKIP() << "not a development build";
  std::string why;
  if (!StandinProcess::available(&why)) GTEST_SKIP() << why;
  StandinProcess standin;
  const std::string url = standin.addresses()["probeUrl"];
  ASSERT_EQ(url.rfind("https://localhost:", 0), 0u);
  // No options are passed: this exercises the probe's default TLS configuration, not one built for
  // the test.
  auto result = probe(url);
  EXPECT_TRUE(result.ok);
  expect_consistent(result);
}

}  // namespace
