// A small TCP/TLS server on loopback for probe tests: it accepts connections on its own thread and hands
// each one (after the TLS handshake, when it serves TLS) to a handler coroutine written by the test.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_ca.hpp"

namespace tessaro::test {

class LoopbackPeer;

class PeerConnection {
 public:
  PeerConnection(asio::ip::tcp::socket socket, asio::ssl::context* tls, LoopbackPeer& peer);

  // The request head up to and including the blank line; none when the client went away first.
  asio::awaitable<std::optional<std::string>> read_head();
  // Reads and drops `count` body bytes (beyond what read_head already buffered); false when cut short.
  asio::awaitable<bool> read_body(std::uint64_t count);
  asio::awaitable<bool> write(std::string_view data);
  asio::awaitable<void> sleep(std::chrono::milliseconds duration);
  // Keeps the connection open without answering until the client closes it or the peer stops.
  asio::awaitable<void> hold();

 private:
  friend class LoopbackPeer;
  asio::awaitable<bool> handshake();
  asio::awaitable<std::size_t> read_some(char* data, std::size_t size);

  bool tls_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  LoopbackPeer& peer_;
  std::string buffered_;
};

struct PeerOptions {
  std::optional<TestCertificate> tls;  // serve TLS with this certificate
  bool tls_handshake = true;           // false: accept, then never speak TLS
  std::chrono::milliseconds delay_before_handshake{0};
  std::string bind_address = "127.0.0.1";
};

using PeerHandler = std::function<asio::awaitable<void>(PeerConnection&)>;

class LoopbackPeer {
 public:
  explicit LoopbackPeer(PeerHandler handler, PeerOptions options = {});
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "scheme://127.0.0.1:port" + path (IPv6 bind addresses in brackets).
  std::string url(std::string_view scheme, std::string_view path = "/") const;
  // Request heads read so far, in order.
  std::vector<std::string> heads() const;
  int accepted() const { return accepted_.load(); }
  // Bytes of request bodies read by read_body.
  std::uint64_t body_bytes() const { return body_bytes_.load(); }

 private:
  friend class PeerConnection;
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);
  void record_head(std::string head);

  PeerHandler handler_;
  PeerOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;  // guarded by mutex_
  std::atomic<int> accepted_{0};
  std::atomic<std::uint64_t> body_bytes_{0};
  std::optional<asio::ssl::context> tls_context_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Handlers for common peers.
// Reads the request, waits `delay`, then answers with `response`.
PeerHandler answer_after(std::chrono::milliseconds delay, std::string response);
// Reads the request and never answers.
PeerHandler never_answer();
// Reads the request and closes the connection without a byte.
PeerHandler close_without_answer();

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
std::uint16_t closed_port();

}  // namespace tessaro::test
