#include "runtime/async_mutex.hpp"

namespace tessaro::rt {

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  // A woken waiter already owns the lock: unlock() hands it over without clearing locked_.
  co_await queue_.wait([this] {
    if (locked_) return false;
    locked_ = true;
    return true;
  });
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(queue_.mutex());
  if (locked_) return Guard();
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() {
  std::lock_guard lock(queue_.mutex());
  return locked_;
}

void AsyncMutex::unlock() {
  std::lock_guard lock(queue_.mutex());
  if (!queue_.wake_one_locked()) locked_ = false;
}

}  // namespace tessaro::rt
