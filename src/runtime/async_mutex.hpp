// AsyncMutex: a mutex that coroutines may hold across awaits. Ownership passes straight to the oldest
// waiter on unlock, so no waiter is overtaken.
#pragma once

#include "runtime/wait_queue.hpp"

namespace tessaro::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  // Waits for the lock. Cancelling the wait throws operation_aborted and leaves the lock untouched.
  Task<Guard> lock();
  // Takes the lock when free; the guard owns nothing otherwise.
  Guard try_lock();
  bool is_locked();

 private:
  void unlock();

  WaitQueue queue_;
  bool locked_ = false;  // guarded by queue_.mutex()
};

}  // namespace tessaro::rt
