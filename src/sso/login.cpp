#include "sso/login.hpp"

#include "log/log.hpp"

namespace tessaro::sso {

rt::Task<Result<nlohmann::json>> login(rt::AsyncMutex& lock, rt::Watch<bool>::Sender& cancel, SignInRequest request,
                                       RestoreMainWindow restore_window, FlowOptions options) {
  auto guard = co_await lock.lock();
  cancel.send(false);
  auto receiver = cancel.subscribe();
  // NOTE: a closed channel (the application state is gone) also ends the wait; the run is abandoned.
  auto raced = co_await (run_sso_flow(request, options) || receiver.changed());
  auto outcome =
      raced.index() == 0 ? std::move(std::get<0>(raced)) : Result<nlohmann::json>(AppError::other("SSO_CANCELLED"));

  if (restore_window) {
    if (auto failure = co_await restore_window())
      log::warn(log::target::commands, "授权结束后聚焦 Tessaro 主窗口失败", {{"error", *failure}});
  }
  guard.release();
  co_return outcome;
}

}  // namespace tessaro::sso
