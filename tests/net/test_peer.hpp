// A small HTTP/1.1 (and HTTPS) server on 127.0.0.1 for the HTTP client's tests, with full control over
// what goes on the wire: each request is recorded as received (headers, body, chunking) and handed to
// the test's handler, which writes raw bytes, stalls, closes or resets the connection.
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

namespace tessaro::net::testing {

// A throwaway CA and a server certificate for localhost and 127.0.0.1 signed by it, made with OpenSSL.
struct TlsIdentity {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
  // A new CA of its own.
  static TlsIdentity make_throwaway();
  // A server certificate signed by the given CA (certificate and key in PEM).
  static std::optional<TlsIdentity> signed_by(const std::string& ca_cert_pem, const std::string& ca_key_pem);
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)
  std::optional<std::string> header(std::string_view name) const;
};

class Connection {
 public:
  virtual ~Connection() = default;
  // Writes all bytes; false when the peer is gone.
  virtual bool write(std::string_view bytes) = 0;
  // Ends the connection with a TCP reset (SO_LINGER 0).
  virtual void reset() = 0;
  // Ends the connection normally (FIN) once the handler returns.
  virtual void close_after() = 0;
  // Waits until the server stops or the time passes; true when the server is stopping.
  virtual bool wait_for_stop(std::chrono::milliseconds limit) = 0;
};

class TestServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  explicit TestServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:<port><path>"
  std::string url(std::string_view path = "/") const;
  std::vector<ReceivedRequest> requests() const;
  int connections() const { return connections_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  bool tls_ = false;
};

// "HTTP/1.1 <status> X\r\nContent-Length: <n>\r\n<extra>\r\n<body>"; `extra` holds whole header lines.
std::string http_response(int status, std::string_view body, std::string_view extra_headers = {});

}  // namespace tessaro::net::testing
