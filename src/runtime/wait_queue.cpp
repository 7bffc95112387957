/*
 * Ends waits by calling each waker under the queue's mutex and removing its entry in the same
 * locked section, so a handler completes once.
 */
#include "runtime/wait_queue.hpp"

namespace tessaro::rt {

void WaitQueue::wake_all_locked() {
  for (auto& waiter : state_->waiters) waiter.wake({});
  state_->waiters.clear();
}

bool WaitQueue::wake_one_locked() {
  if (state_->waiters.empty()) return false;
  state_->waiters.front().wake({});
  state_->waiters.pop_front();
  return true;
}

void WaitQueue::cancel(const std::shared_ptr<State>& state, std::uint64_t id) {
  std::lock_guard lock(state->mutex);
  // An id no longer listed was already woken; then nothing happens.
  for (auto it = state->waiters.begin(); it != state->waiters.end(); ++it) {
    if (it->id == id) {
      it->wake(asio::error::operation_aborted);
      state->waiters.erase(it);
      return;
    }
  }
}

}  // namespace tessaro::rt
