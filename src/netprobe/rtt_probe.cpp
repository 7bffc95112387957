#include "netprobe/rtt_probe.hpp"

#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>

#include <cstring>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "net/trust.hpp"
#include "netprobe/probe_url.hpp"
#include "runtime/cloexec_socket.hpp"
#include "runtime/wait_queue.hpp"

namespace tessaro::netprobe {

class ProbeTlsConfig {
 public:
  ProbeTlsConfig() : context(asio::ssl::context::tls_client) {}
  // NOTE: mutable because asio's streams take the context by reference; after construction it is only
  // read (OpenSSL's SSL_CTX may be shared by connections on several threads).
  mutable asio::ssl::context context;
};

Result<std::shared_ptr<const ProbeTlsConfig>> make_probe_tls_config(std::string_view trust_pem) {
  auto config = std::make_shared<ProbeTlsConfig>();
  SSL_CTX* ctx = config->context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return AppError::other("TLS versions refused");
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  if (net::add_pem_certificates(SSL_CTX_get_cert_store(ctx), trust_pem) == 0)
    return AppError::other("no trust anchors");
  return std::shared_ptr<const ProbeTlsConfig>(std::move(config));
}

std::shared_ptr<const ProbeTlsConfig> probe_tls_config() {
  // The same roots as the HTTP clients' (with the development CA in development builds).
  static const std::shared_ptr<const ProbeTlsConfig> shared = []() -> std::shared_ptr<const ProbeTlsConfig> {
    auto config = make_probe_tls_config(net::built_in_roots_pem());
    return config.ok() ? config.release_value() : nullptr;
  }();
  return shared;
}

bool is_valid_server_name(std::string_view host) {
  asio::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto end = host.find('.', start);
    auto label = host.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!allowed) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string probe_request_text(std::string_view target, std::string_view host_header) {
  std::string text = "GET ";
  text += target;
  text += " HTTP/1.1\r\nHost: ";
  text += host_header;
  text += "\r\nUser-Agent: Tessaro-NetProbe\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  return text;
}

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Runs `op` against a time limit; none when the limit passed first (the operation is then cancelled).
template <class T>
rt::Task<std::optional<T>> within(std::chrono::milliseconds limit, rt::Task<T> op) {
  auto outcome = co_await (std::move(op) || rt::sleep(limit));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

std::vector<tcp::endpoint> resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return {};
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* entry = list; entry; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  freeaddrinfo(list);
  return endpoints;
}

// The answer of one lookup, filled by the blocking pool.
struct LookupSlot {
  rt::WaitQueue queue;
  std::optional<std::vector<tcp::endpoint>> endpoints;  // guarded by queue.mutex()
};

// Host and port to socket addresses through the system resolver; empty on failure. An IP literal needs no
// lookup. NOTE: getaddrinfo cannot be interrupted, so it runs detached on the blocking pool and a probe
// that gives up on it stops waiting at once; the resolver's own time-outs end the call later.
rt::Task<std::vector<tcp::endpoint>> lookup(std::string host, std::uint16_t port) {
  asio::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  auto slot = std::make_shared<LookupSlot>();
  asio::post(rt::blocking_pool(), [slot, host, port] {
    auto endpoints = resolve_blocking(host, port);
    std::lock_guard lock(slot->queue.mutex());
    slot->endpoints = std::move(endpoints);
    slot->queue.wake_all_locked();
  });
  co_await slot->queue.wait([&] { return slot->endpoints.has_value(); });
  std::lock_guard lock(slot->queue.mutex());
  co_return std::move(*slot->endpoints);
}

rt::Task<std::error_code> connect(tcp::socket& socket, tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, as_tuple);
  co_return ec;
}

rt::Task<std::error_code> handshake(asio::ssl::stream<tcp::socket>& stream) {
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple);
  co_return ec;
}

// Writes the whole request, then reads until one byte has arrived. False on any failure, including the
// connection closing before the first byte.
template <class Stream>
rt::Task<bool> request_first_byte(Stream& stream, const std::string& request) {
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request), as_tuple);
  if (write_error) co_return false;
  char byte;
  while (true) {
    auto [read_error, got] = co_await stream.async_read_some(asio::buffer(&byte, 1), as_tuple);
    if (read_error == asio::error::interrupted || (!read_error && got == 0)) continue;
    co_return !read_error;
  }
}

// Points the TLS session at the server: SNI and host-name check for a DNS name, address check for an IP.
bool set_server_name(SSL* ssl, const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  std::string name = host;
  if (!name.empty() && name.back() == '.') name.pop_back();  // SNI carries no trailing dot
  return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
}

class PhaseClock {
 public:
  void start() { started_ = Clock::now(); }
  std::uint32_t elapsed_ms() const { return whole_ms_u32(Clock::now() - started_); }

 private:
  Clock::time_point started_;
};

}  // namespace

// NOTE: runs on the calling task's strand (every task has one), so the socket, the TLS stream and the limit
// timers never see two threads at once.
rt::Task<RttProbeResult> probe_rtt(std::string url, RttProbeOptions options) {
  RttProbeResult result;
  const auto t0 = Clock::now();
  auto finish = [&]() -> RttProbeResult {
    result.latency_ms = whole_ms_u32(Clock::now() - t0);
    return result;
  };

  auto address = probe_address(url);
  if (!address) co_return RttProbeResult{};  // every duration 0, latencyMs too
  const auto limit = options.stage_limit;
  PhaseClock phase;

  phase.start();
  auto endpoints = co_await within(limit, lookup(address->connect_host, address->port));
  result.dns_ms = phase.elapsed_ms();
  if (!endpoints || endpoints->empty()) co_return finish();

  // Only the first address is tried.
  tcp::socket socket(co_await asio::this_coro::executor);
  // NOTE: opened close-on-exec here; asio's connect would open it without.
  if (rt::open_cloexec(socket, endpoints->front().protocol())) co_return finish();
  phase.start();
  auto connected = co_await within(limit, connect(socket, endpoints->front()));
  result.tcp_ms = phase.elapsed_ms();
  if (!connected || *connected) co_return finish();

  const std::string request = probe_request_text(address->target, address->host_header);
  if (!address->use_tls) {
    phase.start();
    auto answered = co_await within(limit, request_first_byte(socket, request));
    result.ttfb_ms = phase.elapsed_ms();
    result.ok = answered.value_or(false);
    co_return finish();
  }

  auto config = options.tls ? options.tls : probe_tls_config();
  if (!is_valid_server_name(address->connect_host)) co_return finish();
  if (!config) {
    phase.start();
    result.tls_ms = phase.elapsed_ms();
    co_return finish();
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), config->context);
  if (!set_server_name(stream.native_handle(), address->connect_host)) co_return finish();
  phase.start();
  auto handshaken = co_await within(limit, handshake(stream));
  result.tls_ms = phase.elapsed_ms();
  if (!handshaken || *handshaken) co_return finish();

  phase.start();
  auto answered = co_await within(limit, request_first_byte(stream, request));
  result.ttfb_ms = phase.elapsed_ms();
  result.ok = answered.value_or(false);
  // Dropping the stream closes the connection without a TLS close_notify: nothing more is written.
  co_return finish();
}

}  // namespace tessaro::netprobe
