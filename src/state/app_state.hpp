// AppState: the one application state object, created by the setup hook and handed to every command and
// task. Each member carries its own synchronisation; there is no lock over the whole object.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/async_mutex.hpp"
#include "runtime/watch.hpp"
#include "sso/sign_ins.hpp"
#include "state/updater_status.hpp"
#include "storage/local_index.hpp"

namespace tessaro {

namespace net {
class HttpClient;
}
namespace transfer {
class TransferRegistry;
}

// A value behind a standard mutex, held only for a copy or a swap.
template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct AppState {
  std::string device_id;
  std::shared_ptr<net::HttpClient> http_client;
  std::shared_ptr<LocalIndex> local_index;
  // sso_cancel sets it to true; a sign-in resets it to false and watches it.
  rt::Watch<bool>::Sender sso_cancel_tx{false};
  // The sign-ins under way by id, so that a cancel naming one ends that one alone.
  sso::SignIns sso_sign_ins{sso_cancel_tx};
  // Held by a sign-in from start to end.
  rt::AsyncMutex sso_lock;
  std::shared_ptr<transfer::TransferRegistry> transfers;
  Guarded<updater::UpdaterStatus> updater_status;
  Guarded<std::shared_ptr<const updater::PendingUpdate>> pending_update;  // null: none
  // Held for a whole update check or installation.
  rt::AsyncMutex update_lock;
  // Aborts the running automatic check task; empty when none runs.
  Guarded<std::function<void()>> auto_check_task;
  std::atomic<bool> scheduler_started{false};
};

}  // namespace tessaro
