// The sign-ins under way, by the id the page gave each: the one running and those waiting for it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/watch.hpp"

namespace tessaro::sso {

// A cancel that names a sign-in ends that one alone: the running one through the cancel signal, a
// waiting one when its turn comes (before it opens anything). A cancel that names none ends whichever
// runs, as the signal always did. The signal is stored and watched under the book's lock, so a cancel
// meant for one sign-in never reaches the next. An empty id names nothing.
class SignIns {
 public:
  explicit SignIns(rt::Watch<bool>::Sender& signal) : signal_(signal) {}
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  // Before the sign-in waits for its turn.
  void enter(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (id.empty()) return;
    auto early = std::find(cancelled_early_.begin(), cancelled_early_.end(), id);
    waiting_[id] = early != cancelled_early_.end();
    if (early != cancelled_early_.end()) cancelled_early_.erase(early);
  }

  // Its turn came: resets the signal and watches it. Nothing when a cancel named it while it waited.
  std::optional<rt::Watch<bool>::Receiver> begin(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (auto at = waiting_.find(id); at != waiting_.end()) {
      bool cancelled = at->second;
      waiting_.erase(at);
      if (cancelled) return std::nullopt;
    }
    signal_.send(false);
    running_ = id;
    return signal_.subscribe();
  }

  // Over (whatever the outcome): a cancel naming it does nothing any more.
  void leave(const std::string& id) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
    if (running_ == id) running_.reset();
  }

  void cancel(const std::optional<std::string>& id) {
    std::lock_guard lock(mutex_);
    if (!id || id->empty() || running_ == *id) {
      signal_.send(true);
      return;
    }
    if (auto at = waiting_.find(*id); at != waiting_.end()) {
      at->second = true;
      return;
    }
    // The sign-in's command may not have reached its first step yet (it runs as a task, the cancel
    // inline): the cancel waits for it. A few are kept; the oldest is an id that ended long ago.
    cancelled_early_.push_back(*id);
    if (cancelled_early_.size() > kEarlyCancelsKept) cancelled_early_.pop_front();
  }

 private:
  std::mutex mutex_;
  rt::Watch<bool>::Sender& signal_;
  std::optional<std::string> running_;
  std::map<std::string, bool, std::less<>> waiting_;  // id → cancelled while waiting
  static constexpr std::size_t kEarlyCancelsKept = 8;
  std::deque<std::string> cancelled_early_;  // cancels that named no sign-in known yet
};

}  // namespace tessaro::sso
