// A small HTTP/1.1 server on 127.0.0.1 for transfer tests: every connection runs the test's handler, which
// reads the request and answers, stalls, cuts or resets exactly as the case needs. One request per
// connection ("Connection: close"). Requests are recorded in arrival order.
#pragma once

#include <atomic>
#include <chrono>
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

namespace tessaro::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t body_bytes = 0;  // counted once the handler read the body
  std::optional<std::string> header(std::string_view name) const;
};

class LocalServer;

class Exchange {
 public:
  const ReceivedRequest& request() const { return request_; }
  // Reads the Content-Length body; keeps it when `keep` (otherwise only counts it). False on a short body.
  bool read_body(bool keep = false);
  const std::string& body() const { return body_; }
  // Answers with Content-Length and "Connection: close".
  void respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body);
  // Writes bytes as they are (a head by hand, a partial body).
  bool write_raw(std::string_view bytes);
  // Ends the connection with a TCP reset.
  void reset();
  // Ends the connection cleanly (FIN) while the client may still expect more.
  void close_now();
  // Waits until the client goes away or the server stops, reading and dropping whatever arrives.
  void hang();
  // When the client closed its side (measured by hang()).
  std::optional<std::chrono::steady_clock::time_point> client_gone_at() const { return client_gone_at_; }

 private:
  friend class LocalServer;
  Exchange(int fd, LocalServer& server) : fd_(fd), server_(server) {}
  int fd_;
  LocalServer& server_;
  ReceivedRequest request_;
  std::size_t index_ = 0;  // in the server's record
  std::string buffered_;  // bytes read past the head
  std::string body_;
  std::optional<std::chrono::steady_clock::time_point> client_gone_at_;
};

class LocalServer {
 public:
  using Handler = std::function<void(Exchange&)>;
  enum class Mode {
    Http,  // the handler runs once the request head has arrived
    Raw,   // the handler runs at once on connect, before anything is read (e.g. to answer a TLS hello)
  };
  explicit LocalServer(Handler handler, Mode mode = Mode::Http);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::vector<ReceivedRequest> requests() const;
  bool stopping() const { return stopping_.load(); }

 private:
  friend class Exchange;
  void accept_loop();
  void serve(int fd);
  std::size_t record(const ReceivedRequest& request);
  void record_body(std::size_t index, std::uint64_t bytes);

  Handler handler_;
  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<ReceivedRequest> requests_;
};

// Serves `content` like a plain static file server: 200, or 206 with Content-Range for "bytes=N-" and
// "bytes=N-M", 416 past the end. Faults for the cases: ignore Range, shift the range, cut the body.
struct StaticFile {
  std::string content;
  bool ignore_range = false;
  std::uint64_t range_shift = 0;            // answers from start + shift, honestly labelled
  std::optional<std::uint64_t> cut_after;  // close the connection cleanly after this many body bytes
  bool declare_length = true;              // false: no Content-Length, the body ends with the connection
  std::chrono::milliseconds chunk_delay{0};  // pause between 64 KiB pieces
  std::size_t chunk_size = 64 * 1024;
};
void serve_static(Exchange& exchange, const StaticFile& file);

}  // namespace tessaro::test
