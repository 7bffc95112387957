#include "sso/login.hpp"

#include "log/log.hpp"

namespace tessaro::sso {

rt::Task<Result<nlohmann::json>> login(rt::AsyncMutex& lock, SignIns& sign_ins, SignInRequest request,
                                       RestoreMainWindow restore_window, FlowOptions options) {
  sign_ins.enter(request.sign_in_id);
  auto guard = co_await lock.lock();
  auto receiver = sign_ins.begin(request.sign_in_id);
  Result<nlohmann::json> outcome = AppError::other("SSO_CANCELLED");
  if (receiver) {
    // NOTE: a closed channel (the application state is gone) also ends the wait; the run is abandoned.
    auto raced = co_await (run_sso_flow(request, options) || receiver->changed());
    if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
  }
  sign_ins.leave(request.sign_in_id);

  if (restore_window) {
    if (auto failure = co_await restore_window())
      log::warn(log::target::commands, "授权结束后聚焦 Tessaro 主窗口失败", {{"error", *failure}});
  }
  guard.release();
  co_return outcome;
}

}  // namespace tessaro::sso
