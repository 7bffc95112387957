// The one door to the main thread. Every GTK and WebKit call happens on the thread that runs the event
// loop; other threads hand work to it here. Posting never waits. `call` waits for a result and is meant for
// worker threads only: the main thread never waits on a worker, so a worker waiting on it cannot deadlock.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessaro::framework::main_thread {

// Marks the calling thread as the main thread (the app builder does it once).
void adopt_current_thread();
bool is_current();

// Queues `work` for the main thread's event loop, after everything posted before it. Safe from any thread,
// also before the loop runs (the work waits for it).
void post(std::function<void()> work);

// Runs `work` at once on the main thread, or posts it from any other thread.
void run_or_post(std::function<void()> work);

// Runs `work` on the main thread and returns its result: inline on the main thread, otherwise by posting
// and blocking the calling thread until the loop has run it.
template <class Fn>
auto call(Fn work) -> std::invoke_result_t<Fn> {
  using T = std::invoke_result_t<Fn>;
  if (is_current()) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post([promise, work = std::move(work)]() mutable {
    if constexpr (std::is_void_v<T>) {
      work();
      promise->set_value();
    } else {
      promise->set_value(work());
    }
  });
  return future.get();
}

}  // namespace tessaro::framework::main_thread
