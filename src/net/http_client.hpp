// HttpClient: every native HTTP request goes through it. libcurl's multi interface, driven by one network
// thread per client, carries all of the client's transfers; callers await results as coroutines and are
// resumed on their own executor. Each client has its own connection cache.
//
// Cancellation: cancelling the coroutine that awaits send() or open() (e.g. the losing side of `||`
// against a cancel signal) removes the transfer from libcurl at once (its connection is closed) and
// throws asio's operation_aborted (std::system_error) out of the await. Dropping a ResponseStream does
// the same to a transfer whose body is still coming. Cancelling a wait in ResponseStream::next() only
// abandons that wait: nothing is lost, the stream stays usable, and the transfer stops when the stream
// is dropped.
//
// Requests go out as HTTP/1.1 with an exact Content-Length (never chunked, never "Expect:
// 100-continue"), no User-Agent unless the options give one, no Accept-Encoding and no decoding of
// answers. Only http and https are allowed, also for redirects, and a request whose first address is https is
// never redirected to http (the refused hop is not fetched); a redirect whose address does not parse is not
// followed. An answer whose Content-Length is not a length libcurl can count to fails before its head is
// handed out. Every socket of a client is close-on-exec, so no child process inherits a connection. A file
// body is read on the blocking pool, never on the network thread, so a slow disk holds up only its own request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/result.hpp"
#include "net/http_error.hpp"
#include "net/trust.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::net {

// A value or an HttpError. Unlike a plain Result it can be default-constructed (as an empty error),
// which asio needs of a coroutine's result type: co_spawn and `||` make one to pass beside an
// exception. Nobody reads that value.
template <class T>
class HttpResult : public Result<T, HttpError> {
 public:
  using Result<T, HttpError>::Result;
  HttpResult() : Result<T, HttpError>(HttpError{}) {}
  HttpResult(Result<T, HttpError> result) : Result<T, HttpError>(std::move(result)) {}
};

// Header list in arrival order; names compare without regard to case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> entries;
  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  // Replaces every header of that name with one (appended when there was none).
  void set(std::string name, std::string value);
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's default
  // Whole request, from sending until the body is read. None: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Idle connections kept for reuse. libcurl bounds its whole connection cache, not each host: the
  // client keeps at most this many connections in all, so never more than this many idle to one host.
  // 0: no reuse.
  std::size_t max_idle_per_host = 16;
  bool follow_redirects = true;  // up to 10, http/https only
  using Trust = net::Trust;      // see net/trust.hpp
  Trust trust = Trust::BuiltInRoots;
  // The proxy environment as libcurl reads it: http_proxy (lower case only), https_proxy, all_proxy and
  // no_proxy (those three also in upper case). False: always connect directly.
  bool use_system_proxy = true;
  std::optional<std::string> user_agent;  // none: no User-Agent header at all
  // Ends connections whose peer vanished silently: TCP keepalive probes after 30 s of silence, and the same
  // bound on sent data left unacknowledged, so such a transfer fails as a network error within about 90 s.
  // A slow but live peer answers the probes and keeps its transfer going; no overall limit is added.
  bool detect_dead_peers = false;
};

// A request body: nothing, bytes in memory, or a byte range of a file streamed from disk with an exact
// Content-Length (never chunked, never Expect: 100-continue).
struct FileRange {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using Body = std::variant<std::monostate, std::string, FileRange>;

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https:// only; anything else fails before sending
  // Names must be HTTP tokens and values free of control characters other than tab; otherwise the
  // request fails before sending.
  Headers headers;
  Body body;
  // Redirects never lead from an https address to an http one. With this set (update requests of development
  // builds, whose loopback peers speak http), a redirect to http is followed only to a loopback host too.
  bool http_redirects_only_to_loopback = false;
};

struct ResponseHead {
  std::uint16_t status = 0;
  Headers headers;  // of the final answer (after followed redirects)
  // The body's length when known in advance: Content-Length without Transfer-Encoding; 0 for answers
  // that have no body (HEAD, 204, 304).
  std::optional<std::uint64_t> content_length;
};

struct Response {
  ResponseHead head;
  std::string body;
};

class HttpClient;

// A response whose body is read piece by piece. Dropping it abandons the transfer.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual const ResponseHead& head() const = 0;
  // The next piece of the body (never empty); an empty optional at the end. A body shorter than its
  // declared length is an error, never a clean end. A failure is returned again by later calls.
  // Reading slowly is fine: the transfer pauses while about 1 MiB waits unread.
  virtual rt::Task<HttpResult<std::optional<std::string>>> next() = 0;
  // For a reader on a thread of its own (the blocking pool, never an executor's): blocks until at least
  // `batch` bytes wait unread, the body ended or failed, interrupt() was called or `timeout` passed, then
  // takes every piece waiting, as they arrived (none when the time passed with nothing). The reader is woken
  // once per batch, not per piece. The end and a failure are as for next(); after interrupt(), an error with
  // `cancelled` set. Not to be mixed with a next() waiting at the same time.
  virtual HttpResult<std::optional<std::vector<std::string>>> take_waiting(std::size_t batch,
                                                                           std::chrono::milliseconds timeout) = 0;
  // Makes a take_waiting() blocked now, and every later one, return at once. Any thread may call it.
  virtual void interrupt() = 0;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static HttpResult<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
  virtual ~HttpClient() = default;

  // Sends the request and reads the whole body. With `max_body`, a body (declared or received) longer
  // than that fails with `body_too_large` set, before more than `max_body` bytes are held.
  virtual rt::Task<HttpResult<Response>> send(Request request, std::optional<std::uint64_t> max_body = {}) = 0;
  // Sends the request and returns once the head of the final answer has arrived; the body follows
  // through next().
  virtual rt::Task<HttpResult<std::unique_ptr<ResponseStream>>> open(Request request) = 0;
};

}  // namespace tessaro::net
