/*
 * Creates and accepts TCP sockets with close-on-exec set in the same system call, so a fork and
 * exec on another thread cannot fall between the socket's creation and the flag. The raw
 * descriptor is then handed to an asio object, which owns it once assign succeeds; if that step
 * fails, the descriptor is closed here.
 */
#include "runtime/cloexec_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace tessaro::rt {
namespace {

using asio::ip::tcp;

template <class Socket>
std::error_code open_with(Socket& socket, const tcp& protocol) {
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

std::error_code open_cloexec(tcp::acceptor& acceptor, const tcp& protocol) { return open_with(acceptor, protocol); }

std::error_code open_cloexec(tcp::socket& socket, const tcp& protocol) { return open_with(socket, protocol); }

asio::awaitable<std::tuple<std::error_code, tcp::socket>> accept_cloexec(tcp::acceptor& acceptor,
                                                                         asio::any_io_executor executor) {
  // Error returns carry this socket still unopened.
  tcp::socket socket(executor);
  std::error_code ec;
  // NOTE: non-blocking, so a connection reset between the wake-up and accept4 cannot block the thread.
  acceptor.native_non_blocking(true, ec);
  if (ec) co_return std::tuple(ec, std::move(socket));
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // assign must be told the address family of the descriptor, which is the listener's own, v4
      // or v6.
      tcp protocol = acceptor.local_endpoint(ec).protocol();
      if (!ec) socket.assign(protocol, fd, ec);
      if (ec) ::close(fd);
      co_return std::tuple(ec, std::move(socket));
    }
    // An empty queue, an interrupted call or a client that left early leads back to the wait;
    // other errors, such as running out of descriptors, go to the caller.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
      co_return std::tuple(std::error_code(errno, std::system_category()), std::move(socket));
    auto [waited] =
        co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    if (waited) co_return std::tuple(waited, std::move(socket));
  }
}

asio::awaitable<std::tuple<std::error_code, tcp::socket>> accept_cloexec(tcp::acceptor& acceptor) {
  co_return co_await accept_cloexec(acceptor, acceptor.get_executor());
}

}  // namespace tessaro::rt
