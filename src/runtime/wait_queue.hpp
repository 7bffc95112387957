// WaitQueue: coroutines parked until another thread wakes them; the building block of AsyncMutex and Watch.
// Thread-safe. A parked coroutine is resumed on its own executor, never inside wake()'s caller.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

#include "runtime/runtime.hpp"

namespace tessaro::rt {

class WaitQueue {
 public:
  WaitQueue() : state_(std::make_shared<State>()) {}

  // The lock that guards both the queue and the owner's own state.
  std::mutex& mutex() { return state_->mutex; }

  // Parks the caller unless `ready()` (run under mutex()) holds. Returns when woken or ready; a cancellation
  // of the waiting coroutine (e.g. the losing side of `||`) throws asio's operation_aborted.
  template <class Ready>
  Task<void> wait(Ready ready);

  // Wake every parked coroutine / the oldest one. The caller holds mutex().
  void wake_all_locked();
  bool wake_one_locked();

 private:
  using Waker = std::function<void(std::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Waker wake;
  };
  struct State {
    std::mutex mutex;
    std::list<Waiter> waiters;
    std::uint64_t next_id = 0;
  };

  static void cancel(const std::shared_ptr<State>& state, std::uint64_t id);

  std::shared_ptr<State> state_;
};

template <class Ready>
Task<void> WaitQueue::wait(Ready ready) {
  // An error code completion makes use_awaitable throw system_error(operation_aborted) on cancellation.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      [this, &ready](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Handlers are move-only; the waker must be copyable to sit in std::function.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        Waker wake = [shared, executor](std::error_code code) {
          asio::post(executor, [shared, code]() mutable { std::move (*shared)(code); });
        };
        std::unique_lock lock(state_->mutex);
        if (ready()) {
          lock.unlock();
          wake({});
          return;
        }
        auto id = ++state_->next_id;
        state_->waiters.push_back({id, std::move(wake)});
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state_), id](asio::cancellation_type) {
            if (auto state = weak.lock()) cancel(state, id);
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace tessaro::rt
