// A small HTTP/1.1 (and HTTPS) server on loopback for tests, with full control over the wire. It accepts
// on its own thread and serves each connection on a thread of its own: the request head is parsed and
// recorded, then the test's handler answers through an Exchange — a normal answer, raw bytes, a stall, a
// clean close or a TCP reset, exactly as the case needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_ca.hpp"

namespace tessaro::test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string head;  // the request line and header lines as received, through the blank line
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;              // the body, once read (Content-Length or chunked)
  std::uint64_t body_bytes = 0;  // its size
  bool chunked = false;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)
  // The first header of that name, whatever its case.
  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackPeer;

// One request on a connection (or, for PeerOptions::Start::on_connect, the bare connection).
class Exchange {
 public:
  const ReceivedRequest& request() const { return request_; }
  // Reads the whole body unless read already; false when the client stopped short.
  bool read_body();
  // Writes all bytes as they are; false when the client is gone.
  bool write(std::string_view bytes);
  // Answers with a reason phrase, the headers, Content-Length (unless among them) and, on a connection
  // that is not kept alive, "Connection: close".
  void respond(int status, const HeaderList& headers, std::string_view body);
  // Waits `duration`, or less when the peer stops; false when it stopped.
  bool pause(std::chrono::milliseconds duration);
  // Reads and drops whatever arrives until the client goes away or the peer stops (a peer that never
  // answers; also right on a TLS connection that never handshakes).
  void hold();
  // Ends the connection with a TCP reset (SO_LINGER 0) once the handler returns.
  void reset();
  // Ends the connection normally (FIN) once the handler returns, also on a kept-alive connection.
  void close_after() { close_after_ = true; }

 private:
  friend class LoopbackPeer;
  struct Stream;
  Exchange(LoopbackPeer& peer, Stream& stream) : peer_(peer), stream_(stream) {}
  bool fill();  // reads at least one more byte into buffered_; false at the end of the stream

  LoopbackPeer& peer_;
  Stream& stream_;
  ReceivedRequest request_;
  std::size_t index_ = 0;  // in the peer's record
  bool body_read_ = false;
  bool reset_ = false;
  bool close_after_ = false;
  std::string buffered_;  // bytes read past what was parsed
};

using PeerHandler = std::function<void(Exchange&)>;

struct PeerOptions {
  enum class Start {
    after_head,  // the request head has arrived; the handler reads the body if it needs it
    after_body,  // the whole body has arrived too
    on_connect,  // once accepted (and, with TLS, handshaken), before a request byte is read: to answer a TLS
                 // hello with plain text, or to hold a bare connection
  };
  std::optional<ServerCertificate> tls;          // serve TLS with this certificate
  std::chrono::milliseconds handshake_delay{0};  // waited after the client's first bytes, before the handshake
  std::string bind_address = "127.0.0.1";        // or "::1"; a loopback address only
  Start start = Start::after_head;
  // Serve the next request on the connection after the handler returns (otherwise close it).
  bool keep_alive = false;
};

class LoopbackPeer {
 public:
  explicit LoopbackPeer(PeerHandler handler, PeerOptions options = {});
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" ("[::1]:<port>" for IPv6).
  std::string authority() const;
  // "http(s)://<authority><path>"
  std::string url(std::string_view path = "/") const;
  // Requests in arrival order, as far as they were read.
  std::vector<ReceivedRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  friend class Exchange;
  struct Tls;
  void accept_loop();
  void serve(int fd, int number);
  bool serve_request(Exchange& exchange, int number);
  std::size_t record(const ReceivedRequest& request);
  void record_body(std::size_t index, const ReceivedRequest& request);

  PeerHandler handler_;
  PeerOptions options_;
  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;                  // guarded by mutex_
  std::vector<std::thread> workers_;       // guarded by mutex_
  std::vector<int> open_fds_;              // guarded by mutex_
  std::vector<ReceivedRequest> requests_;  // guarded by mutex_
};

// "HTTP/1.1 <status> <reason>\r\nContent-Length: <n>\r\n<extra>\r\n<body>"; `extra` holds whole header lines.
std::string http_response(int status, std::string_view body, std::string_view extra_headers = {});

// Handlers for common peers.
// Waits `delay` after the head, then writes `response` as it is.
PeerHandler answer_after(std::chrono::milliseconds delay, std::string response);
// Takes the request and never answers.
PeerHandler never_answer();

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
std::uint16_t closed_port();

}  // namespace tessaro::test_support
