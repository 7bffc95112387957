// TransferRegistry: cancellable transfers by name. Every cancellable job (a download, the hashing of a file,
// one attempt to upload one part) subscribes to its key's CancelSignal; the front end sets a key (cancel) or
// removes it (finish). Keys are the front end's task id, or "upload-part:{taskId}:{attemptId}".
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace tessaro::transfer {

// The receiving side of a CancelSignal. A new subscription counts the signal's current state as seen: read
// is_set() once before waiting, since changed() only reports what happens afterwards.
class CancelSubscription {
 public:
  // The signal's current value; keeps answering the last value after the signal closed.
  bool is_set() const { return receiver_.current(); }
  // Waits for the next set (true) or for the close of the signal, i.e. the removal of its key (false).
  // A set made before the close is reported first. Cancelling the wait throws operation_aborted.
  rt::Task<bool> changed() { return receiver_.changed(); }

 private:
  friend class CancelSignal;
  explicit CancelSubscription(rt::Watch<bool>::Receiver receiver) : receiver_(std::move(receiver)) {}
  rt::Watch<bool>::Receiver receiver_;
};

// A shared boolean that starts false and is only ever set to true. Destroying the signal (its one sending
// side) closes it: waiting subscribers learn that the key is gone.
class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;
  CancelSignal(CancelSignal&&) = default;
  CancelSignal& operator=(CancelSignal&&) = default;

  // Stores true (again, if already set) and wakes every waiting subscriber.
  void set() { sender_.send(true); }
  bool is_set() const { return sender_.current(); }
  CancelSubscription subscribe() const { return CancelSubscription(sender_.subscribe()); }

 private:
  rt::Watch<bool>::Sender sender_{false};
};

class TransferRegistry {
 public:
  // "upload-part:{taskId}:{attemptId}"
  static std::string part_key(std::string_view task_id, std::string_view attempt_id);

  // Finds the key's signal, or inserts a fresh one, and subscribes to it.
  rt::Task<CancelSubscription> subscribe(std::string key);
  // Finds or inserts the key's signal and sets it: a cancel that arrives before the job leaves the key
  // cancelled, and the job stops at its first check.
  rt::Task<void> cancel(std::string key);
  // Removes the key when present; its subscribers see the close.
  rt::Task<void> finish(std::string key);
  // Removes every part-attempt key of the task, then the task key, in one pass under the lock.
  rt::Task<void> finish_upload(std::string task_id);

  // The keys present now, in no particular order (tests and diagnostics).
  rt::Task<std::vector<std::string>> keys();

 private:
  // NOTE: held only for one lookup, insertion or removal (one pass for finish_upload), never across job work.
  rt::AsyncMutex mutex_;
  std::unordered_map<std::string, CancelSignal> signals_;
};

}  // namespace tessaro::transfer
