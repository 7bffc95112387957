// Watch<T>: a single-value broadcast channel. The sender stores a value; every receiver can read the
// latest value and wait until a value newer than the last one it saw arrives. A new receiver counts the
// current value as seen. When the last sender is gone the channel is closed and waiting receivers learn it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/wait_queue.hpp"

namespace tessaro::rt {

template <class T>
class Watch {
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    WaitQueue queue;
    T value;                    // guarded by queue.mutex()
    std::uint64_t version = 0;  // guarded by queue.mutex()
    bool closed = false;        // guarded by queue.mutex()
  };

  // Closes the channel when the last Sender copy goes away.
  struct SenderToken {
    explicit SenderToken(T initial) : state(std::make_shared<State>(std::move(initial))) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    std::shared_ptr<State> state;
    ~SenderToken() {
      std::lock_guard lock(state->queue.mutex());
      state->closed = true;
      state->queue.wake_all_locked();
    }
  };

 public:
  class Receiver;

  class Sender {
   public:
    explicit Sender(T initial = T{}) : token_(std::make_shared<SenderToken>(std::move(initial))) {}

    // Stores the value and wakes every waiting receiver, whether or not anyone listens.
    void send(T value) {
      auto& state = *token_->state;
      std::lock_guard lock(state.queue.mutex());
      state.value = std::move(value);
      ++state.version;
      state.queue.wake_all_locked();
    }
    T current() const {
      auto& state = *token_->state;
      std::lock_guard lock(state.queue.mutex());
      return state.value;
    }
    Receiver subscribe() const { return Receiver(token_->state); }

   private:
    std::shared_ptr<SenderToken> token_;
  };

  class Receiver {
   public:
    // The latest value, without marking it seen.
    T current() const {
      std::lock_guard lock(state_->queue.mutex());
      return state_->value;
    }
    bool has_changed() const {
      std::lock_guard lock(state_->queue.mutex());
      return state_->version != seen_;
    }
    // Waits for a value newer than the last seen one and marks it seen. Returns false when the channel
    // closed with nothing new. Cancelling the wait throws operation_aborted.
    Task<bool> changed() {
      co_await state_->queue.wait([this] { return state_->version != seen_ || state_->closed; });
      std::lock_guard lock(state_->queue.mutex());
      if (state_->version == seen_) co_return false;
      seen_ = state_->version;
      co_return true;
    }

   private:
    friend class Sender;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->queue.mutex());
      seen_ = state_->version;
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };
};

}  // namespace tessaro::rt
