// The loopback side of the browser's redirect: one listener on 127.0.0.1, exactly one accepted connection,
// its request line read once, checked, and answered with a small bilingual page.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::sso {

// Values of the redirect's query, form-decoded; a later occurrence of a name replaces an earlier one.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// "http://127.0.0.1" + target must parse with the path exactly "/cb"; else "SSO_STATE_INVALID".
Result<CallbackParams> parse_callback_target(std::string_view target);
// `state` must equal the expected one byte for byte ("SSO_STATE_INVALID"); then `error` "access_denied"
// is "SSO_CANCELLED"; any other error value passes.
Status check_callback_state(const CallbackParams& params, std::string_view expected_state);

enum class CallbackPage { Received, Cancelled, Unverified };

// The whole HTTP response: status line, the four headers, the page. `status` is "200 OK",
// "400 Bad Request" or "405 Method Not Allowed"; `desktop_scheme` already passed the scheme rule.
std::string callback_response(std::string_view status, CallbackPage page, std::string_view desktop_scheme);

struct CallbackLimits {
  // For the browser to connect, from the start of the wait.
  std::chrono::steady_clock::duration connect_wait = std::chrono::seconds(300);
  // For the request line, from the moment the connection is accepted.
  std::chrono::steady_clock::duration request_wait = std::chrono::seconds(15);
};

// Bytes read at most from the browser's request.
inline constexpr std::size_t kCallbackBufferSize = 16384;

class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a port the system chooses, with address reuse and a backlog of 128. Failure: Io.
  static Result<std::unique_ptr<LoopbackListener>> bind(const asio::any_io_executor& executor);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

  struct Impl;

 private:
  explicit LoopbackListener(std::unique_ptr<Impl> impl, std::uint16_t port);
  friend rt::Task<Result<std::string>> await_callback(LoopbackListener&, const std::string&, const std::string&,
                                                      CallbackLimits);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Waits for the browser's one connection, reads its request line (until the first line end, at most
// kCallbackBufferSize bytes, however many pieces it comes in), answers it and returns the authorization
// code, or "SSO_LOOPBACK_TIMEOUT", "SSO_STATE_INVALID", "SSO_CANCELLED", "SSO_CALLBACK_FAILED" or Io.
// The accepted connection stays open in the listener, unread, until the listener goes; nothing more is
// accepted. Cancelling the awaiting coroutine abandons the wait where it stands.
// The arguments are the caller's and must outlive the await.
rt::Task<Result<std::string>> await_callback(LoopbackListener& listener, const std::string& expected_state,
                                             const std::string& desktop_scheme, CallbackLimits limits = {});

}  // namespace tessaro::sso
