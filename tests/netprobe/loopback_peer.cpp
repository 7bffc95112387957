/*
 * Serves plain or TLS connections with coroutines on one io_context, run by a single thread.
 * accept_loop starts a detached serve for each socket; serve delays and handshakes as the options
 * ask, then awaits the handler, and the socket closes when its PeerConnection goes out of scope. A
 * handler that blocks instead of awaiting stalls all the other connections too. The test reads
 * results from its own thread, so recorded heads are guarded by a mutex and the counters are
 * atomic.
 */
#include "loopback_peer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tessaro::test {
namespace {
// Makes operations return the error code as a value instead of throwing, so a client that
// disconnects is an ordinary result.
constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using asio::ip::tcp;
}  // namespace

// A null `tls` means plain traffic: the stream still gets the peer's context, but reads and writes
// go to next_layer().
PeerConnection::PeerConnection(tcp::socket socket, asio::ssl::context* tls, LoopbackPeer& peer)
    : tls_(tls != nullptr),
      stream_(std::move(socket), tls ? *tls : *peer.tls_context_),
      peer_(peer) {}

asio::awaitable<bool> PeerConnection::handshake() {
  auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, as_tuple);
  co_return !ec;
}

// End of stream and errors both come back as 0, so callers treat 0 as the end of the connection.
asio::awaitable<std::size_t> PeerConnection::read_some(char* data, std::size_t size) {
  std::error_code ec;
  std::size_t got = 0;
  if (tls_) std::tie(ec, got) = co_await stream_.async_read_some(asio::buffer(data, size), as_tuple);
  else std::tie(ec, got) = co_await stream_.next_layer().async_read_some(asio::buffer(data, size), as_tuple);
  co_return ec ? 0 : got;
}

asio::awaitable<std::optional<std::string>> PeerConnection::read_head() {
  char chunk[4096];
  while (true) {
    if (auto end = buffered_.find("\r\n\r\n"); end != std::string::npos) {
      // Bytes after the blank line stay in buffered_ for read_body or the next read_head.
      std::string head = buffered_.substr(0, end + 4);
      buffered_.erase(0, end + 4);
      peer_.record_head(head);
      co_return head;
    }
    auto got = co_await read_some(chunk, sizeof chunk);
    if (got == 0) co_return std::nullopt;
    buffered_.append(chunk, got);
  }
}

asio::awaitable<bool> PeerConnection::read_body(std::uint64_t count) {
  // Buffered bytes count first: with count 10 and 4 bytes buffered, 4 are taken here and 6 are
  // read from the socket.
  std::uint64_t taken = std::min<std::uint64_t>(count, buffered_.size());
  buffered_.erase(0, taken);
  peer_.body_bytes_ += taken;
  count -= taken;
  char chunk[65536];
  while (count > 0) {
    // The limit keeps the read from running past this body into the next request.
    auto got = co_await read_some(chunk, std::min<std::uint64_t>(count, sizeof chunk));
    if (got == 0) co_return false;
    peer_.body_bytes_ += got;
    count -= got;
  }
  co_return true;
}

// `data` is only a view, so its bytes must stay alive until the awaited write completes.
asio::awaitable<bool> PeerConnection::write(std::string_view data) {
  std::error_code ec;
  if (tls_) std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(data), as_tuple);
  else std::tie(ec, std::ignore) = co_await asio::async_write(stream_.next_layer(), asio::buffer(data), as_tuple);
  co_return !ec;
}

asio::awaitable<void> PeerConnection::sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(as_tuple);
}

// Incoming bytes are discarded; any read error, including end of stream, ends the wait.
asio::awaitable<void> PeerConnection::hold() {
  char chunk[4096];
  // Raw reads: also right for a TLS peer that never handshakes.
  while (true) {
    auto [ec, got] = co_await stream_.next_layer().async_read_some(asio::buffer(chunk), as_tuple);
    if (ec) co_return;
  }
}

LoopbackPeer::LoopbackPeer(PeerHandler handler, PeerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)), acceptor_(io_) {
  // asio's stream needs a context even for plain connections; this one is never used for a handshake then.
  tls_context_.emplace(asio::ssl::context::tls_server);
  if (options_.tls) {
    tls_context_->use_certificate_chain(asio::buffer(options_.tls->cert_pem));
    tls_context_->use_private_key(asio::buffer(options_.tls->key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose; the real number is read back once the acceptor is bound.
  tcp::endpoint endpoint(asio::ip::make_address(options_.bind_address), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  // Queued before the thread starts, because io_.run() returns at once when there is no work.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

LoopbackPeer::~LoopbackPeer() {
  // Stops the loop without waiting for handlers to finish. The join then ensures that none is
  // running while the members are destroyed.
  io_.stop();
  thread_.join();
}

std::string LoopbackPeer::url(std::string_view scheme, std::string_view path) const {
  // An IPv6 address needs brackets to set its colons apart from the port: "::1" becomes "[::1]".
  std::string host = options_.bind_address.find(':') != std::string::npos ? "[" + options_.bind_address + "]"
                                                                          : options_.bind_address;
  return std::string(scheme) + "://" + host + ":" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> LoopbackPeer::heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void LoopbackPeer::record_head(std::string head) {
  std::lock_guard lock(mutex_);
  heads_.push_back(std::move(head));
}

asio::awaitable<void> LoopbackPeer::accept_loop() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple);
    if (ec) co_return;
    ++accepted_;
    // Detached, so the loop accepts the next client while this one is still being served.
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LoopbackPeer::serve(tcp::socket socket) {
  PeerConnection connection(std::move(socket), options_.tls ? &*tls_context_ : nullptr, *this);
  // The delay applies to plain connections as well, where it simply postpones the handler.
  if (options_.delay_before_handshake.count() > 0) co_await connection.sleep(options_.delay_before_handshake);
  if (options_.tls) {
    if (!options_.tls_handshake) {
      co_await connection.hold();
      co_return;
    }
    if (!co_await connection.handshake()) co_return;
  }
  co_await handler_(connection);
}

PeerHandler answer_after(std::chrono::milliseconds delay, std::string response) {
  // The coroutine reads its captures through the lambda object, which must therefore outlive it;
  // LoopbackPeer keeps it in handler_. Returning after the write closes the connection.
  return [delay, response](PeerConnection& connection) -> asio::awaitable<void> {
    if (!co_await connection.read_head()) co_return;
    if (delay.count() > 0) co_await connection.sleep(delay);
    co_await connection.write(response);
  };
}

PeerHandler never_answer() {
  return [](PeerConnection& connection) -> asio::awaitable<void> {
    if (!co_await connection.read_head()) co_return;
    co_await connection.hold();
  };
}

PeerHandler close_without_answer() {
  return [](PeerConnection& connection) -> asio::awaitable<void> { co_await connection.read_head(); };
}

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The number is read while the acceptor is still bound; returning closes the acceptor, and the
  // port is not reserved afterwards.
  return acceptor.local_endpoint().port();
}

}  // namespace tessaro::test
