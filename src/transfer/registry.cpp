/*
 * Maps keys to cancel signals under one async lock; subscribing and cancelling both create a
 * missing entry, which stays until a finishing call erases it.
 */
#include "transfer/registry.hpp"

#include <fmt/format.h>

namespace tessaro::transfer {

std::string TransferRegistry::part_key(std::string_view task_id, std::string_view attempt_id) {
  return fmt::format("upload-part:{}:{}", task_id, attempt_id);
}

rt::Task<CancelSubscription> TransferRegistry::subscribe(std::string key) {
  auto guard = co_await mutex_.lock();
  co_return signals_[std::move(key)].subscribe();
}

rt::Task<void> TransferRegistry::cancel(std::string key) {
  auto guard = co_await mutex_.lock();
  signals_[std::move(key)].set();
}

rt::Task<void> TransferRegistry::finish(std::string key) {
  auto guard = co_await mutex_.lock();
  // Destroys the signal, so a later subscribe under this key starts again from false.
  signals_.erase(key);
}

rt::Task<void> TransferRegistry::finish_upload(std::string task_id) {
  // The empty attempt keeps the closing colon: task 7 gives "upload-part:7:", which matches
  // "upload-part:7:2" but not "upload-part:70:2".
  auto prefix = part_key(task_id, "");
  auto guard = co_await mutex_.lock();
  std::erase_if(signals_, [&](const auto& entry) { return entry.first != task_id && entry.first.starts_with(prefix); });
  signals_.erase(task_id);
}

rt::Task<std::vector<std::string>> TransferRegistry::keys() {
  auto guard = co_await mutex_.lock();
  std::vector<std::string> out;
  out.reserve(signals_.size());
  // Copies made under the lock; the list may be outdated once returned.
  for (const auto& entry : signals_) out.push_back(entry.first);
  co_return out;
}

}  // namespace tessaro::transfer
