#include "sso/login.hpp"

#include <chrono>

#include "log/log.hpp"

namespace tessaro::sso {
namespace {

// Completes on the first store after the subscription; never when the channel closes first.
rt::Task<void> cancel_requested(rt::Watch<bool>::Receiver receiver) {
  if (co_await receiver.changed()) co_return;
  for (;;) co_await rt::sleep(std::chrono::hours(24));
}

}  // namespace

rt::Task<Result<nlohmann::json>> login(rt::AsyncMutex& lock, rt::Watch<bool>::Sender& cancel, SignInRequest request,
                                       RestoreMainWindow restore_window, FlowOptions options) {
  auto guard = co_await lock.lock();
  cancel.send(false);
  std::optional<Result<nlohmann::json>> outcome;
  {
    auto receiver = cancel.subscribe();
    auto raced = co_await (run_sso_flow(std::move(request), std::move(options)) ||
                           cancel_requested(std::move(receiver)));
    if (raced.index() == 0) outcome.emplace(std::move(std::get<0>(raced)));
    else outcome.emplace(AppError::other("SSO_CANCELLED"));
  }

  if (restore_window) {
    if (auto failure = co_await restore_window())
      log::warn(log::target::commands, "授权结束后聚焦 Tessaro 主窗口失败", {{"error", *failure}});
  }
  guard.release();
  co_return std::move(*outcome);
}

}  // namespace tessaro::sso
