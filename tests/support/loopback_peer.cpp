/*
 * Runs a scripted HTTP/1.1 server: accept_loop starts a thread per connection, and serve takes it
 * through an optional delay, the TLS handshake and then one Exchange per request. serve_request
 * buffers input until the head is whole, parses and records it, and calls the handler, which
 * writes the answer. Bytes read beyond a request move on to the next Exchange when the connection
 * is kept alive. One mutex guards the stop flag, the thread and descriptor lists and the request
 * record. Destruction sets the flag, wakes blocked threads and joins them.
 */
#include "loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace tessaro::test_support {
namespace {

// NOTE: the peer's threads write to sockets the client may have closed (OpenSSL has no MSG_NOSIGNAL);
// blocking SIGPIPE on them keeps the test process alive without hiding the client's own handling.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts keep bytes above 127 from reaching tolower as negative values, for which it is
  // undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Parses "METHOD target HTTP/1.1\r\nName: value\r\n..." (without the blank line) into `request`.
void parse_head(std::string_view head, ReceivedRequest& request) {
  auto line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, which gives the method "GET" and the two
  // characters "/a" as target.
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  request.method = std::string(first.substr(0, sp1));
  request.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    auto line = head.substr(pos, next - pos);
    // A line without a colon is skipped; repeated names stay separate entries in arrival order.
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = next + 2;
  }
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

// Owns the one context from which serve makes an SSL object per connection. It is freed with the
// peer's members, after the destructor body has joined the workers that use it.
struct LoopbackPeer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

// Picks TLS or the bare socket by whether ssl is set. It lives in serve, outlasts the Exchanges
// that refer to it, and closes nothing itself.
struct Exchange::Stream {
  int fd;
  SSL* ssl = nullptr;
  long read_some(char* data, std::size_t size) {
    return ssl ? SSL_read(ssl, data, static_cast<int>(size)) : ::recv(fd, data, size, 0);
  }
  long write_some(std::string_view bytes) {
    return ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
               : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
};

// Appends what a single read returns, so callers loop until buffered_ holds what they need. An
// error and the end of the stream both give false.
bool Exchange::fill() {
  char chunk[64 * 1024];
  long n = stream_.read_some(chunk, sizeof chunk);
  if (n <= 0) return false;
  buffered_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

// Takes the body out of buffered_, reading more when that runs short, and leaves there what
// follows it. Chunked coding wins over a Content-Length; with neither header the body is empty and
// the call succeeds.
bool Exchange::read_body() {
  // Lets serve call this after a handler that already read the body, without eating into the next
  // request.
  if (body_read_) return true;
  body_read_ = true;
  auto& body = request_.body;
  bool complete = true;
  if (auto te = request_.header("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
    request_.chunked = true;
    for (;;) {
      std::size_t eol;
      while ((eol = buffered_.find("\r\n")) == std::string::npos && (complete = fill())) {
      }
      if (!complete) break;
      std::size_t size = std::stoul(buffered_.substr(0, eol), nullptr, 16);
      // For "5\r\nhello\r\n" eol is 1 and size 5, so this waits for 1 + 2 + 5 + 2 = 10 bytes; then
      // 5 bytes are taken from offset 3 and all 10 erased. The size is hexadecimal: "1A" means 26.
      while (buffered_.size() < eol + 2 + size + 2 && (complete = fill())) {
      }
      if (!complete) break;
      body.append(buffered_, eol + 2, size);
      buffered_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (auto length = request_.header("content-length")) {
    std::size_t size = std::stoull(*length);
    while (buffered_.size() < size && (complete = fill())) {
    }
    body = buffered_.substr(0, size);
    buffered_.erase(0, body.size());
  }
  request_.body_bytes = body.size();
  // Also reached when the client stopped short; the record then holds the part that arrived, which
  // for a chunked body means whole chunks only.
  peer_.record_body(index_, request_);
  return complete;
}

bool Exchange::write(std::string_view bytes) {
  // One call may take only part of the bytes. Empty input skips the loop and counts as success.
  while (!bytes.empty()) {
    long n = stream_.write_some(bytes);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Exchange::respond(int status, const HeaderList& headers, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    head += name + ": " + value + "\r\n";
    if (iequals(name, "content-length")) has_length = true;
  }
  // A Content-Length from the handler goes out unchanged even if it differs from the body's size,
  // so a test can announce more or less than it sends.
  if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!peer_.options_.keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  if (write(head)) write(body);
}

bool Exchange::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(peer_.mutex_);
  // wait_for returns the predicate's value, hence the negation. The predicate also catches a stop
  // that came before the wait and ignores spurious wakeups.
  return !peer_.stop_cv_.wait_for(lock, duration, [&] { return peer_.stopping_; });
}

void Exchange::hold() {
  // Raw reads: the bytes are dropped anyway, and a TLS connection may never have handshaken. The peer's
  // stop shuts the socket down, which ends the read.
  char chunk[64 * 1024];
  while (::recv(stream_.fd, chunk, sizeof chunk, 0) > 0) {
  }
}

void Exchange::reset() {
  // With linger on at 0 seconds, it is the close at the end of serve that sends the reset.
  linger hard{1, 0};
  ::setsockopt(stream_.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::shutdown(stream_.fd, SHUT_RD);
  // Makes serve leave its loop and skip SSL_shutdown, which would otherwise send a TLS close
  // notice ahead of the reset.
  reset_ = true;
}

LoopbackPeer::LoopbackPeer(PeerHandler handler, PeerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  if (options_.tls) {
    tls_ = std::make_unique<Tls>();
    tls_->context = SSL_CTX_new(TLS_server_method());
    const auto& pem = options_.tls->cert_pem;
    const auto& key_pem = options_.tls->key_pem;
    BIO* cert_bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    // Each PEM read moves the BIO on, so this takes the first certificate and the loop below
    // continues after it.
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    bool loaded = cert && key && SSL_CTX_use_certificate(tls_->context, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(tls_->context, key) == 1;
    // Certificates after the first are the chain.
    while (X509* extra = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr))
      if (SSL_CTX_add_extra_chain_cert(tls_->context, extra) != 1) X509_free(extra);
    // The context holds its own references to these two, so the local ones are released. An extra
    // chain certificate instead passes to the context once added, and is freed above only if that
    // fails.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    if (!loaded) throw std::runtime_error("loopback peer: unusable certificate or key");
  }
  const bool v6 = options_.bind_address.find(':') != std::string::npos;
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage address{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, options_.bind_address.c_str(), &a->sin6_addr) != 1 ||
        !IN6_IS_ADDR_LOOPBACK(&a->sin6_addr))
      throw std::runtime_error("loopback peer: not a loopback address: " + options_.bind_address);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, options_.bind_address.c_str(), &a->sin_addr) != 1 ||
        (ntohl(a->sin_addr.s_addr) >> 24) != 127)
      throw std::runtime_error("loopback peer: not a loopback address: " + options_.bind_address);
    length = sizeof *a;
  }
  // The port in the address is still 0, so the kernel picks a free one, which getsockname then
  // reads back.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 128) != 0) {
    ::close(listener_);
    throw std::runtime_error("loopback peer: cannot listen on " + options_.bind_address);
  }
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // Started last, because the threads use listener_, options_ and tls_ without the mutex; these
  // must be set before and stay unchanged.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag is set first so that the woken acceptor sees it and returns. Once
// that thread is joined no new worker can appear, and the lists are complete when the connections
// are shut down.
LoopbackPeer::~LoopbackPeer() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins run without the mutex. A worker needs it to remove its descriptor
    // before ending, so joining under the lock would deadlock.
    workers = std::move(workers_);
  }
  for (auto& worker : workers) worker.join();
}

std::string LoopbackPeer::authority() const {
  const auto& host = options_.bind_address;
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port_);
}

std::string LoopbackPeer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://" + authority() + std::string(path);
}

std::vector<ReceivedRequest> LoopbackPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackPeer::record(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  // The index stays valid because the record only grows; record_body later replaces that entry
  // with one that includes the body.
  return requests_.size() - 1;
}

void LoopbackPeer::record_body(std::size_t index, const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_[index] = request;
}

void LoopbackPeer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Taken only once accept returns, since holding it while blocked there would stall the workers
    // and the destructor.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // These two concern a single call or connection, so accepting goes on; other errors end the
      // loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Small writes go out at once instead of waiting for earlier ones to be acknowledged, so a
    // handler's separate pieces are not held back.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int number = ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { serve(fd, number); });
  }
}

// False means the handler was not called: the client ended before a whole head or, with
// after_body, before a whole body.
bool LoopbackPeer::serve_request(Exchange& exchange, int number) {
  std::size_t end;
  while ((end = exchange.buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!exchange.fill()) return false;
  auto& request = exchange.request_;
  request.connection = number;
  // For "GET / HTTP/1.1\r\n\r\n" end is 14: head keeps all 18 bytes, and the parser gets the first
  // 14.
  request.head = exchange.buffered_.substr(0, end + 4);
  parse_head(std::string_view(request.head).substr(0, end), request);
  exchange.buffered_.erase(0, end + 4);
  // Recorded before the body is read and the handler runs, so a request that stalls in either
  // still shows up in requests().
  exchange.index_ = record(request);
  if (options_.start == PeerOptions::Start::after_body && !exchange.read_body()) return false;
  handler_(exchange);
  return true;
}

void LoopbackPeer::serve(int fd, int number) {
  block_sigpipe();
  Exchange::Stream stream{fd};
  bool handshaken = true;
  if (options_.handshake_delay.count() > 0) {
    // Counted from the client's hello, so the client sees at least the whole delay.
    char first;
    ::recv(fd, &first, 1, MSG_PEEK);
    // Waiting on stop_cv_ instead of sleeping lets the destructor cut the delay short.
    std::unique_lock lock(mutex_);
    stop_cv_.wait_for(lock, options_.handshake_delay, [&] { return stopping_; });
  }
  if (tls_) {
    stream.ssl = SSL_new(tls_->context);
    SSL_set_fd(stream.ssl, fd);
    handshaken = SSL_accept(stream.ssl) == 1;
  }
  bool reset = false;
  std::string carried;  // bytes of the next request read with the last one
  while (handshaken) {
    Exchange exchange(*this, stream);
    exchange.buffered_ = std::move(carried);
    // Here no head is read or recorded, and the handler runs once: the connection ends after it
    // even with keep_alive set.
    if (options_.start == PeerOptions::Start::on_connect) {
      handler_(exchange);
      reset = exchange.reset_;
      break;
    }
    if (!serve_request(exchange, number)) break;
    reset = exchange.reset_;
    if (reset || exchange.close_after_ || !options_.keep_alive) break;
    if (!exchange.read_body()) break;  // what the handler left of the body comes before the next request
    carried = std::move(exchange.buffered_);
  }
  if (stream.ssl) {
    if (handshaken && !reset) SSL_shutdown(stream.ssl);
    SSL_free(stream.ssl);
  }
  // Removal and close share one lock, so the destructor cannot shut down a number that the system
  // has already given to another descriptor.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

std::string http_response(int status, std::string_view body, std::string_view extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

PeerHandler answer_after(std::chrono::milliseconds delay, std::string response) {
  return [delay, response = std::move(response)](Exchange& exchange) {
    // A false pause means the peer is stopping, so nothing is written.
    if (delay.count() > 0 && !exchange.pause(delay)) return;
    exchange.write(response);
  };
}

PeerHandler never_answer() {
  return [](Exchange& exchange) { exchange.hold(); };
}

std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding to port 0 has the kernel pick a free port. The socket never listens, and its number is
  // read before the close.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("closed_port: cannot bind on 127.0.0.1");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tessaro::test_support
