/*
 * Tests the coroutine building blocks: a mutex held across suspension points, a channel that
 * publishes the latest value, and the helpers that run, race and offload tasks. Coroutines are
 * spawned onto the runtime or driven with block_on from the test thread, and atomics carry their
 * outcome back. Races use the || operator, whose result index tells which side finished first: 0
 * for the left, 1 for the right.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <set>
#include <thread>
#include <variant>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

using namespace std::chrono_literals;
namespace rt = tessaro::rt;
using namespace asio::experimental::awaitable_operators;

namespace {

// Yields to the pool so other coroutines interleave inside critical sections.
rt::Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace

TEST(AsyncMutexTest, ExcludesAcrossAwaitsUnderContention) {
  rt::AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  long counter = 0;  // deliberately not atomic: the mutex must protect it
  constexpr int kTasks = 64, kRounds = 50;

  std::atomic<int> finished{0};
  // NOTE: a coroutine lambda's captures live in the closure, which must outlive the spawned task.
  auto worker = [&]() -> rt::Task<void> {
    for (int r = 0; r < kRounds; ++r) {
      auto guard = co_await mutex.lock();
      int now = ++inside;
      int seen = max_inside.load();
      // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop
      // ends once now is stored or an equal or larger value is found.
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      long read = counter;
      // Suspending between the read and the write invites the others in. Without the mutex they
      // would read the same value and increments would be lost from the expected 64 * 50 = 3200.
      co_await yield();
      counter = read + 1;
      --inside;
    }
    // Counted after the last guard has been released, so once all 64 are in, the mutex must be
    // free and no task touches the test's locals again.
    ++finished;
  };
  for (int t = 0; t < kTasks; ++t) rt::spawn(worker());
  while (finished.load() < kTasks) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(counter, long(kTasks) * kRounds);
  EXPECT_EQ(max_inside.load(), 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutexTest, CancelledWaitDoesNotTakeTheLock) {
  rt::AsyncMutex mutex;
  auto outcome = rt::block_on([&]() -> rt::Task<int> {
    auto held = co_await mutex.lock();
    // The waiter loses the race against a short timer and must leave the queue.
    auto raced = co_await (mutex.lock() || rt::sleep(20ms));
    // Index 0 would mean that the lock was granted a second time while held still owned it.
    if (raced.index() != 1) co_return -1;
    held.release();
    // Free again: a fresh lock succeeds at once rather than deadlocking on a ghost owner.
    auto again = co_await (mutex.lock() || rt::sleep(2s));
    co_return static_cast<int>(again.index());
  }());
  EXPECT_EQ(outcome, 0);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(WatchTest, NewSubscriptionCountsCurrentValueAsSeen) {
  rt::Watch<bool>::Sender tx(false);
  // Sent before the subscription, so the receiver starts with true as its current value and has
  // nothing new to wait for.
  tx.send(true);
  auto rx = tx.subscribe();
  EXPECT_TRUE(rx.current());
  EXPECT_FALSE(rx.has_changed());
  auto result = rt::block_on([&]() -> rt::Task<std::size_t> {
    auto r = co_await (rx.changed() || rt::sleep(30ms));
    co_return r.index();
  }());
  EXPECT_EQ(result, 1u) << "changed() must wait for a newer value";
}

TEST(WatchTest, SendFromAnotherThreadWakesEveryWaiter) {
  rt::Watch<int>::Sender tx(0);
  constexpr int kWaiters = 32;
  std::atomic<int> woken{0};
  std::atomic<int> subscribed{0};
  auto waiter = [&]() -> rt::Task<void> {
    auto rx = tx.subscribe();
    // The test sends only after all 32 have counted themselves. A later subscriber would take 7 as
    // already seen and wait for a value that never comes.
    ++subscribed;
    if (co_await rx.changed() && rx.current() == 7) ++woken;
  };
  for (int i = 0; i < kWaiters; ++i) rt::spawn(waiter());
  while (subscribed.load() < kWaiters) std::this_thread::sleep_for(1ms);
  std::thread([&] { tx.send(7); }).join();
  // The polling is bounded at 2000 rounds of at least 1 ms, so a lost wake-up ends in a failed
  // count.
  for (int i = 0; i < 2000 && woken.load() < kWaiters; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(WatchTest, WaitingReceiverLearnsTheChannelClosed) {
  // Held by pointer so that the sender can be destroyed at a chosen moment while its receiver is
  // still waiting.
  auto tx = std::make_unique<rt::Watch<bool>::Sender>(false);
  auto rx = tx->subscribe();
  // -1 means still waiting, 0 that changed() reported a closed channel and 1 that it reported a
  // new value.
  std::atomic<int> outcome{-1};
  auto waiter = [&]() -> rt::Task<void> { outcome = (co_await rx.changed()) ? 1 : 0; };
  rt::spawn(waiter());
  // Gives the spawned waiter time to suspend, so that the reset has to wake it.
  std::this_thread::sleep_for(10ms);
  tx.reset();
  for (int i = 0; i < 2000 && outcome.load() < 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(outcome.load(), 0);
}

TEST(WatchTest, ValueSentBeforeTheWaitIsNotMissed) {
  rt::Watch<bool>::Sender tx(false);
  auto rx = tx.subscribe();
  tx.send(true);  // arrives between subscribe and wait
  // The wait compares with what the receiver has seen, not with what is sent from now on;
  // otherwise this call would block for good.
  bool changed = rt::block_on([&]() -> rt::Task<bool> { co_return co_await rx.changed(); }());
  EXPECT_TRUE(changed);
  EXPECT_TRUE(rx.current());
}

TEST(RuntimeTest, BlockingWorkRunsOffTheWorkerPool) {
  auto ids = rt::block_on([]() -> rt::Task<std::pair<std::thread::id, std::thread::id>> {
    auto worker = std::this_thread::get_id();
    auto blocking = co_await rt::run_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{worker, blocking};
  }());
  // Blocking work on the coroutine's own thread would stall the other coroutines that share it.
  EXPECT_NE(ids.first, ids.second);
}

TEST(RuntimeTest, FirstOfSeveralCancelsTheLoser) {
  std::atomic<bool> loser_finished{false};
  auto index = rt::block_on([&]() -> rt::Task<std::size_t> {
    auto slow = [&]() -> rt::Task<void> {
      // Cancellation ends this sleep with an error, so the assignment after it is never reached.
      co_await rt::sleep(5s);
      loser_finished = true;
    };
    // The operator returns only after the cancelled side has finished too, so slow() no longer
    // refers to the locals around it.
    auto r = co_await (slow() || rt::sleep(10ms));
    co_return r.index();
  }());
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(loser_finished.load());
}
