/*
 * Accepts loopback connections on one thread and gives each its own worker thread, which in HTTP
 * mode parses and records the request head, then runs the test's handler on an exchange object.
 * The handler reads and writes the worker's socket through that object, while the worker alone
 * closes the descriptor once the handler returns. One mutex guards the recorded requests, the open
 * descriptors and the worker list. Shutdown depends on order: the stop flag is set first, then the
 * acceptor is joined, then the open sockets are shut down so that blocked workers wake and can be
 * joined.
 */
#include "local_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tessaro::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char may
  // hold.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// The bytes that arrived with the head count first, and only the remainder is read from the
// socket. With a length of 10 and 4 bytes buffered, recv is asked for at most 6. A missing
// Content-Length means 0, so nothing is read. The buffer is emptied here, so call this once per
// request.
bool Exchange::read_body(bool keep) {
  std::uint64_t want = 0;
  if (auto length = request_.header("content-length")) want = std::stoull(*length);
  std::uint64_t got = std::min<std::uint64_t>(buffered_.size(), want);
  if (keep) body_.append(buffered_, 0, static_cast<std::size_t>(got));
  buffered_.clear();
  char chunk[1 << 16];
  while (got < want) {
    ssize_t n = ::recv(fd_, chunk, std::min<std::uint64_t>(sizeof chunk, want - got), 0);
    if (n <= 0) break;
    if (keep) body_.append(chunk, static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  request_.body_bytes = got;
  // The server's list holds its own copy of the request, so the count has to be stored there as
  // well.
  server_.record_body(index_, got);
  return got == want;
}

void Exchange::respond(int status, const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  // A Content-Length given by the caller is sent as it stands, even if it differs from the size of
  // the body.
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    head += k + ": " + v + "\r\n";
    if (iequals(k, "content-length")) has_length = true;
  }
  if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (write_raw(head)) write_raw(body);
}

bool Exchange::write_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into a false return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Exchange::reset() {
  // A linger time of zero takes effect when serve() closes the descriptor, not at this call.
  linger hard{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(fd_, SHUT_RDWR);
}

// Only the sending side ends here; the descriptor stays open until serve() closes it.
void Exchange::close_now() { ::shutdown(fd_, SHUT_WR); }

void Exchange::hang() {
  char chunk[1 << 16];
  while (!server_.stopping()) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms timeout lets the loop notice a stopping server even when the client stays silent.
    int ready = ::poll(&p, 1, 20);
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      client_gone_at_ = std::chrono::steady_clock::now();
      break;
    }
  }
}

LocalServer::LocalServer(Handler handler, Mode mode) : handler_(std::move(handler)), mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The port stays zero, so the system picks a free one, which getsockname() then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
    throw std::runtime_error("local server: bind/listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses the listener at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LocalServer::~LocalServer() {
  // Must come before the listener is shut down: accept_loop() checks this flag when accept4()
  // fails.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // After this join no worker or descriptor can be added, so the lists below are complete.
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(workers_);
  }
  // Joined without the lock, because each worker needs it to remove its descriptor before
  // finishing.
  for (auto& worker : workers) worker.join();
}

std::string LocalServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LocalServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LocalServer::record(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  return requests_.size() - 1;
}

void LocalServer::record_body(std::size_t index, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  requests_[index].body_bytes = bytes;
}

void LocalServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held until the worker is stored, so even a worker that finishes at once cannot remove its
    // descriptor before both lists are updated.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LocalServer::serve(int fd) {
  Exchange exchange(fd, *this);
  if (mode_ == Mode::Raw) {
    handler_(exchange);
    std::lock_guard lock(mutex_);
    // Removal and close share one lock; otherwise the destructor could shut down a number the
    // system had already reused.
    std::erase(open_fds_, fd);
    ::close(fd);
    return;
  }
  std::string data;
  char chunk[8192];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    // Searches all the data so far, so a blank line split across two reads is still found. If the
    // client leaves before it, the request is neither recorded nor handled.
    head_end = data.find("\r\n\r\n");
  }
  if (head_end != std::string::npos) {
    auto& req = exchange.request_;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    // For "GET /o HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      auto end = head.find("\r\n", pos);
      // The head excludes its closing blank line, so the last field has no line break of its own.
      if (end == std::string_view::npos) end = head.size();
      auto field = head.substr(pos, end - pos);
      auto colon = field.find(':');
      if (colon != std::string_view::npos) {
        auto value = field.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
      }
      pos = end + 2;
    }
    exchange.buffered_ = data.substr(head_end + 4);
    exchange.index_ = record(req);
    handler_(exchange);
  }
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

void serve_static(Exchange& exchange, const StaticFile& file) {
  const auto& content = file.content;
  const std::uint64_t size = content.size();
  std::uint64_t start = 0, end = size == 0 ? 0 : size - 1;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{{"Accept-Ranges", "bytes"}};
  auto range = exchange.request().header("range");
  if (range && !file.ignore_range && range->starts_with("bytes=")) {
    auto spec = range->substr(6);
    auto dash = spec.find('-');
    std::uint64_t first = std::stoull(spec.substr(0, dash));
    std::uint64_t last = dash + 1 < spec.size() ? std::stoull(spec.substr(dash + 1)) : size - 1;
    // Tested before the shift is applied. Empty content always ends here, so size - 1 below cannot
    // wrap.
    if (first >= size) {
      exchange.respond(416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "");
      return;
    }
    start = std::min(first + file.range_shift, size - 1);
    // With 10 bytes, "bytes=4-" gives 4 to 9; a shift of 2 makes it 6 to 9, 4 bytes long.
    end = std::min(last + file.range_shift, size - 1);
    status = 206;
    headers.emplace_back("Content-Range",
                         "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size));
  }
  const std::uint64_t length = size == 0 ? 0 : end - start + 1;
  // Built by hand because respond() always sends a Content-Length.
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  if (file.declare_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!exchange.write_raw(head)) return;
  std::uint64_t sent = 0;
  while (sent < length) {
    std::uint64_t piece = std::min<std::uint64_t>(file.chunk_size, length - sent);
    // The inner min keeps the subtraction from going below zero. A cut after 102400 bytes with
    // 65536-byte pieces sends 65536, then 36864, then gets 0 and closes.
    if (file.cut_after) piece = std::min(piece, *file.cut_after - std::min(*file.cut_after, sent));
    if (piece == 0) {
      exchange.close_now();
      return;
    }
    if (!exchange.write_raw(std::string_view(content).substr(start + sent, piece))) return;
    sent += piece;
    if (file.chunk_delay.count() > 0) std::this_thread::sleep_for(file.chunk_delay);
  }
}

}  // namespace tessaro::test
