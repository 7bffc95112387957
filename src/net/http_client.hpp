// HttpClient: every native HTTP request goes through it. libcurl's multi interface, driven by one network
// thread, carries all transfers; callers await results as coroutines. Shared connection cache per client.
// Cancellation: cancelling the awaiting coroutine (e.g. the losing side of `||` against a cancel signal)
// removes the transfer at once and throws asio's operation_aborted out of the await.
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
#include "runtime/runtime.hpp"

namespace tessaro::net {

template <class T>
using HttpResult = Result<T, HttpError>;

// Header list in arrival order; names compare without regard to case.
struct Headers {
  std::vector<std::pair<std::string, std::string>> entries;
  std::optional<std::string> get(std::string_view name) const;
  void set(std::string name, std::string value);
};

struct ClientOptions {
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: libcurl's default
  // Whole request, from sending until the body is read. None: no limit.
  std::optional<std::chrono::milliseconds> total_timeout;
  std::size_t max_idle_per_host = 16;
  bool follow_redirects = true;  // up to 10, http/https only
  enum class Trust {
    BuiltInRoots,  // Debian's CA bundle embedded at build time (+ the development CA in dev builds)
    SystemStore,   // OpenSSL's default paths (+ the development CA in dev builds)
  } trust = Trust::BuiltInRoots;
  bool use_system_proxy = true;  // http_proxy / https_proxy / no_proxy (and upper-case forms)
  std::optional<std::string> user_agent;  // none: no User-Agent header at all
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
  Headers headers;
  Body body;
};

struct ResponseHead {
  std::uint16_t status = 0;
  Headers headers;
  std::optional<std::uint64_t> content_length;  // the declared body length, when announced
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
  // The next piece of the body; an empty optional at the end. A body shorter than its declared length is
  // an error, never a clean end.
  virtual rt::Task<HttpResult<std::optional<std::string>>> next() = 0;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static HttpResult<std::shared_ptr<HttpClient>> create(ClientOptions options = {});
  virtual ~HttpClient() = default;

  // Sends the request and reads the whole body (at most `max_body` bytes when given: more is an error
  // whose `message` says so).
  virtual rt::Task<HttpResult<Response>> send(Request request, std::optional<std::uint64_t> max_body = {}) = 0;
  // Sends the request and returns once the response head has arrived; the body follows through next().
  virtual rt::Task<HttpResult<std::unique_ptr<ResponseStream>>> open(Request request) = 0;
};

}  // namespace tessaro::net
