// Test aid: a blocking loopback TCP client that plays the browser's side of the redirect.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro::sso::forge {

class BrowserSocket {
 public:
  // Connects to 127.0.0.1:port; throws when it cannot.
  explicit BrowserSocket(std::uint16_t port);
  ~BrowserSocket();
  BrowserSocket(const BrowserSocket&) = delete;
  BrowserSocket& operator=(const BrowserSocket&) = delete;

  void send(const std::string& bytes);
  // No more data from this side (the server still may answer).
  void finish_sending();
  // Everything the server sends until it closes (or `limit` passes).
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int fd_ = -1;
};

// True when something accepts a connection on 127.0.0.1:port right now.
bool port_accepts(std::uint16_t port);
// True when a socket listens on 127.0.0.1:port (read from /proc/net/tcp, without connecting).
bool port_listening(std::uint16_t port);

}  // namespace tessaro::sso::forge
