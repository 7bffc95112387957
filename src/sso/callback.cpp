/*
 * Takes the authorization code out of a single browser redirect to a loopback port. bind() opens
 * the listener; await_callback() then accepts, reads the request line, splits it, parses the
 * target, checks the state before anything else in the query, and answers. Accept and read each
 * race a timer, while page writes have no time limit of their own. A missing target, a wrong path
 * or a missing code ends the wait without a page.
 */
#include "sso/callback.hpp"

#include <glib.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <vector>

#include "net/url_syntax.hpp"
#include "runtime/cloexec_socket.hpp"
#include "sso/url.hpp"

namespace tessaro::sso {
namespace {

using asio::ip::tcp;
constexpr auto kTupled = asio::experimental::as_tuple(asio::use_awaitable);

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The first two pieces of the text split at runs of white space.
std::pair<std::optional<std::string>, std::optional<std::string>> method_and_target(std::string_view text) {
  std::vector<std::string> pieces;
  // `start` is npos between pieces, else the offset where the current piece began. In "GET /cb
  // HTTP/1.1" the space at 3 closes "GET", `start` becomes 4, the space at 7 closes "/cb", and the
  // loop stops before the version.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size() && pieces.size() < 2) {
    // NOTE: the text went through utf8_lossy, so it is well-formed and GLib may decode it unchecked.
    const std::size_t here = i;
    const bool space = is_white_space(g_utf8_get_char(text.data() + i));
    i = static_cast<std::size_t>(g_utf8_next_char(text.data() + i) - text.data());
    if (space && start != std::string_view::npos) {
      pieces.emplace_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = here;
    }
  }
  // A piece that runs to the end of the text has no white space to close it: "GET" alone gives a
  // method and no target.
  if (pieces.size() < 2 && start != std::string_view::npos) pieces.emplace_back(text.substr(start));
  std::pair<std::optional<std::string>, std::optional<std::string>> out;
  if (pieces.size() > 0) out.first = std::move(pieces[0]);
  if (pieces.size() > 1) out.second = std::move(pieces[1]);
  return out;
}

// Non-ASCII bytes of a target are percent-encoded before parsing, as a browser's URL parser would.
std::string escape_non_ascii(std::string_view target) {
  std::string out;
  net::url_syntax::append_percent_encoded(out, target, [](unsigned char c) { return c >= 0x80; });
  return out;
}

// Shared by a wrong method, a missing target, a wrong path and a wrong state, so callers cannot
// tell these apart.
AppError state_invalid() { return AppError::other("SSO_STATE_INVALID"); }

// Reads until a line end has arrived, the buffer is full or the browser closed its side.
rt::Task<std::error_code> read_request_line(tcp::socket& socket, std::string& request) {
  std::vector<char> buffer(kCallbackBufferSize);
  while (request.size() < kCallbackBufferSize) {
    // Asking only for what is left caps the total: with 16000 bytes held, the next read takes at
    // most 384.
    auto room = kCallbackBufferSize - request.size();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer.data(), room), kTupled);
    request.append(buffer.data(), n);
    // An early close counts as success, so an empty request reaches await_callback(), which finds
    // no method and answers 405.
    if (ec == asio::error::eof) co_return std::error_code{};
    if (ec) co_return ec;
    // Only the new bytes need searching; a line end in an earlier piece would have ended the loop.
    if (std::find(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), '\n') !=
        buffer.begin() + static_cast<std::ptrdiff_t>(n))
      break;
  }
  co_return std::error_code{};
}

// Writes the whole response at once.
// NOTE: arguments of coroutines called inside co_await stay trivially destructible or named: g++ 12 may
// destroy a class-type temporary of such an expression twice.
rt::Task<std::error_code> write_page(tcp::socket& socket, std::string_view status, CallbackPage page,
                                     std::string_view desktop_scheme) {
  // asio::buffer only refers to the string, so it must stay in this frame until the write
  // completes.
  auto response = callback_response(status, page, desktop_scheme);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response), kTupled);
  (void)n;
  co_return ec;
}

}  // namespace

struct LoopbackListener::Impl {
  explicit Impl(const asio::any_io_executor& executor) : acceptor(executor), connection(executor) {}
  tcp::acceptor acceptor;
  tcp::socket connection;  // the one accepted connection, kept open until the listener goes
};

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

LoopbackListener::~LoopbackListener() {
  std::error_code ignored;
  impl_->connection.close(ignored);
  impl_->acceptor.close(ignored);
}

Result<std::unique_ptr<LoopbackListener>> LoopbackListener::bind(const asio::any_io_executor& executor) {
  auto impl = std::make_unique<Impl>(executor);
  std::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  // NOTE: close-on-exec: the browser this sign-in starts must not inherit the listener or its connection.
  ec = rt::open_cloexec(impl->acceptor, endpoint.protocol());
  // Each step runs only if the one before succeeded, so `ec` keeps the first failure. Address
  // reuse has to be set before bind to count.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(128, ec);
  if (ec) return AppError::io(ec, "bind loopback listener");
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return AppError::io(ec, "read loopback port");
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::move(impl), local.port()));
}

Result<CallbackParams> parse_callback_target(std::string_view target) {
  auto url = parse_url("http://127.0.0.1" + escape_non_ascii(target));
  if (!url || url->path != "/cb") return state_invalid();
  CallbackParams params;
  if (!url->query) return params;
  std::string_view query = *url->query;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    // The split comes before decoding, so an escaped "&" or "=" stays inside its value. Only the
    // first "=" divides: "code=a=b" gives "a=b", and a bare "state" gives an empty value, not an
    // absent one.
    auto eq = piece.find('=');
    auto name = form_decode(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (name == "code") params.code = std::move(value);
    else if (name == "state") params.state = std::move(value);
    else if (name == "error") params.error = std::move(value);
  }
  return params;
}

Status check_callback_state(const CallbackParams& params, std::string_view expected_state) {
  // Checked first, so a request without the expected state cannot pass as the user's refusal.
  if (!params.state || *params.state != expected_state) return state_invalid();
  // With another error value and no code, await_callback() ends in "SSO_CALLBACK_FAILED".
  if (params.error && *params.error == "access_denied") return AppError::other("SSO_CANCELLED");
  return {};
}

rt::Task<Result<std::string>> await_callback(LoopbackListener& listener, const std::string& expected_state,
                                             const std::string& desktop_scheme, CallbackLimits limits) {
  auto& impl = *listener.impl_;

  auto accepted = co_await (rt::accept_cloexec(impl.acceptor) || rt::sleep(limits.connect_wait));
  if (accepted.index() == 1) co_return AppError::other("SSO_LOOPBACK_TIMEOUT");
  auto [accept_error, socket] = std::get<0>(std::move(accepted));
  if (accept_error) co_return AppError::io(accept_error, "accept loopback connection");
  // Moved out of this frame, since a local socket would close when the coroutine returns.
  impl.connection = std::move(socket);

  std::string request;
  // One timer spans all the reads, so a request trickling in does not extend the limit.
  auto read = co_await (read_request_line(impl.connection, request) || rt::sleep(limits.request_wait));
  if (read.index() == 1) co_return AppError::other("SSO_LOOPBACK_TIMEOUT");
  if (auto ec = std::get<0>(read)) co_return AppError::io(ec, "read loopback request");

  // The pieces are copies; the text they are cut from is a temporary that ends with this
  // statement.
  auto [method, target] = method_and_target(utf8_lossy(request));
  if (!method || *method != "GET") {
    auto written =
        co_await write_page(impl.connection, "405 Method Not Allowed", CallbackPage::Unverified, desktop_scheme);
    if (written) co_return AppError::io(written, "write callback page");
    co_return state_invalid();
  }
  if (!target) co_return state_invalid();

  auto params = parse_callback_target(*target);
  if (!params.ok()) co_return params.release_error();
  auto checked = check_callback_state(*params, expected_state);
  if (!checked.ok()) {
    auto error = checked.release_error();
    bool cancelled = error.text() == "SSO_CANCELLED";
    auto written = co_await write_page(impl.connection, cancelled ? "200 OK" : "400 Bad Request",
                                       cancelled ? CallbackPage::Cancelled : CallbackPage::Unverified, desktop_scheme);
    // A failed write replaces the outcome: even a cancelled sign-in is then reported as Io.
    if (written) co_return AppError::io(written, "write callback page");
    co_return error;
  }
  if (!params->code) co_return AppError::other("SSO_CALLBACK_FAILED");
  // The page goes out before the code is returned, and a failed write discards the code.
  auto written = co_await write_page(impl.connection, "200 OK", CallbackPage::Received, desktop_scheme);
  if (written) co_return AppError::io(written, "write callback page");
  co_return std::move(*params->code);
}

}  // namespace tessaro::sso
