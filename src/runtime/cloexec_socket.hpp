// TCP sockets that no child process inherits. Asio opens and accepts sockets without close-on-exec, so a
// browser or helper started while a listener or connection is open would hold it (and keep a port busy).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>
#include <tuple>

namespace tessaro::rt {

// Opens `acceptor` (or `socket`) for `protocol` with a close-on-exec socket; bind, listen or connect as usual.
std::error_code open_cloexec(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol);
std::error_code open_cloexec(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol);

// Waits for and accepts one connection as a close-on-exec socket on `executor` (the acceptor's own when
// not given). Cancellable like any asio wait; never throws.
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(asio::ip::tcp::acceptor& acceptor,
                                                                                   asio::any_io_executor executor);
asio::awaitable<std::tuple<std::error_code, asio::ip::tcp::socket>> accept_cloexec(asio::ip::tcp::acceptor& acceptor);

}  // namespace tessaro::rt
