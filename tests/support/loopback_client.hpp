// A blocking TCP client on 127.0.0.1 for tests that play the other side of a loopback server byte by byte
// (a browser landing on a redirect, a page asking a local route), and checks of a loopback port.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::test_support {

class LoopbackClient {
 public:
  // Connects to 127.0.0.1:port; throws when it cannot.
  explicit LoopbackClient(std::uint16_t port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  void send(const std::string& bytes);
  // No more data from this side (the server still may answer).
  void finish_sending();
  // Appends what the server sends next, waiting up to `limit`; false at the end of the stream or when
  // nothing came in time.
  bool receive(std::string& into, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Everything the server sends until it closes (or `limit` passes).
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server closes the connection (before sending anything more) within `limit`.
  bool closed_by_server(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  int fd_ = -1;
};

// True when something accepts a connection on 127.0.0.1:port right now.
bool port_accepts(std::uint16_t port);
// True when a socket listens on 127.0.0.1:port (read from /proc/net/tcp, without connecting).
bool port_listening(std::uint16_t port);

}  // namespace tessaro::test_support
