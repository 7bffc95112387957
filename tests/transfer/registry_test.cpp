/*
 * Checks how cancel, finish and subscribe on the transfer registry work together for one key and
 * across keys. An entry holds a cancelled flag: cancelling sets it, creating the entry if needed,
 * and finishing removes the entry and closes its subscriptions. A subscriber can read the flag at
 * any time or wait for a change, and the tests separate these two because a flag set before
 * subscribing is visible but does not wake a wait. Each test has its own registry and runs its
 * steps in a coroutine under block_on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "runtime/runtime.hpp"
#include "transfer/registry.hpp"

using namespace std::chrono_literals;
using tessaro::operator||;
using tessaro::operator&&;
namespace rt = tessaro::rt;
using tessaro::transfer::CancelSubscription;
using tessaro::transfer::TransferRegistry;

namespace {

// What a wait on the subscription reports within `limit`: "set", "closed" or "nothing".
rt::Task<std::string> next_event(CancelSubscription& sub, std::chrono::milliseconds limit = 50ms) {
  // Races the wait against a timer. Index 1 means the timer won; otherwise the wait's own bool
  // tells a set (true) from a close (false).
  auto raced = co_await (sub.changed() || rt::sleep(limit));
  if (raced.index() == 1) co_return "nothing";
  co_return std::get<0>(raced) ? "set" : "closed";
}

// Sorted, so that the checks do not depend on the order in which the registry returns its keys.
std::vector<std::string> sorted_keys(TransferRegistry& registry) {
  auto keys = rt::block_on(registry.keys());
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// Goes through the flag and the wait both before and after the cancel: the flag turns from false
// to true, and the wait from "nothing" to "set".
TEST(TransferRegistryTest, CancelAfterSubscribeIsSeenByValueAndWait) {
  TransferRegistry registry;
  auto events = rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
    auto sub = co_await registry.subscribe("t1");
    std::vector<std::string> seen;
    seen.push_back(sub.is_set() ? "true" : "false");
    seen.push_back(co_await next_event(sub));
    co_await registry.cancel("t1");
    seen.push_back(sub.is_set() ? "true" : "false");
    seen.push_back(co_await next_event(sub));
    co_return seen;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"false", "nothing", "true", "set"}));
}

TEST(TransferRegistryTest, CancelBeforeSubscribeSticksButIsNotAChange) {
  TransferRegistry registry;
  auto events = rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
    co_await registry.cancel("t1");
    auto sub = co_await registry.subscribe("t1");
    // The new subscription counts the set as seen: only its value tells.
    std::vector<std::string> seen;
    seen.push_back(sub.is_set() ? "true" : "false");
    seen.push_back(co_await next_event(sub));
    co_return seen;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"true", "nothing"}));
}

TEST(TransferRegistryTest, FinishClosesAfterReportingAnUnseenSet) {
  TransferRegistry registry;
  auto events = rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
    auto sub = co_await registry.subscribe("t1");
    co_await registry.cancel("t1");
    co_await registry.finish("t1");
    std::vector<std::string> seen;
    // The set has not been seen yet, so the first wait reports it even though the key is already
    // finished. Later waits report the close, and keep doing so.
    for (int i = 0; i < 3; ++i) seen.push_back(co_await next_event(sub));
    seen.push_back(sub.is_set() ? "true" : "false");  // reads keep the last value after the close
    co_return seen;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"set", "closed", "closed", "true"}));
}

TEST(TransferRegistryTest, FinishWakesAWaitingSubscriber) {
  TransferRegistry registry;
  auto event = rt::block_on([&]() -> rt::Task<std::string> {
    auto sub = co_await registry.subscribe("d1");
    // The limit is far longer than the 20 ms before the finish, so "nothing" would mean that the
    // waiting subscriber was not woken.
    auto waiting = [&]() -> rt::Task<std::string> { co_return co_await next_event(sub, 2000ms); };
    auto finisher = [&]() -> rt::Task<void> {
      co_await rt::sleep(20ms);
      co_await registry.finish("d1");
    };
    auto both = co_await (waiting() && finisher());
    co_return both;
  }());
  EXPECT_EQ(event, "closed");
}

// Each subscriber keeps its own record of what it has seen: reporting the set to one does not use
// it up for the other. The key "t2" shows that a cancel stays within its key.
TEST(TransferRegistryTest, OneCancelReachesEverySubscriberOfTheKey) {
  TransferRegistry registry;
  auto events = rt::block_on([&]() -> rt::Task<std::vector<std::string>> {
    auto a = co_await registry.subscribe("t1");
    auto b = co_await registry.subscribe("t1");
    auto other = co_await registry.subscribe("t2");
    co_await registry.cancel("t1");
    std::vector<std::string> seen;
    seen.push_back(co_await next_event(a));
    seen.push_back(co_await next_event(b));
    seen.push_back(co_await next_event(other));
    co_return seen;
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"set", "set", "nothing"}));
}

// "t10" begins with "t1", so matching part keys by "upload-part:t1" without the colon after it
// would also remove the other task's parts.
TEST(TransferRegistryTest, FinishUploadRemovesOnlyThatTasksKeys) {
  TransferRegistry registry;
  rt::block_on([&]() -> rt::Task<void> {
    // Subscribing creates the entry, and it stays after the returned subscription is dropped; the
    // keys left at the end depend on that.
    for (auto key : {"t1", "upload-part:t1:a1", "upload-part:t1:a2", "upload-part:t10:a1", "upload-part:t2:a1", "t10"})
      (void)co_await registry.subscribe(key);
    co_await registry.finish_upload("t1");
  }());
  EXPECT_EQ(sorted_keys(registry), (std::vector<std::string>{"t10", "upload-part:t10:a1", "upload-part:t2:a1"}));
}

// The flags are read at the end, after every step. The first is false although its key was
// cancelled again later, so a subscription stays with the entry it was made on. The second sees
// the late cancel, and the third starts clean because that entry was finished.
TEST(TransferRegistryTest, AKeyAfterFinishStartsFreshAndALateCancelSticksUntilFinished) {
  TransferRegistry registry;
  auto values = rt::block_on([&]() -> rt::Task<std::vector<bool>> {
    co_await registry.cancel("d1");
    co_await registry.finish("d1");
    auto fresh = co_await registry.subscribe("d1");
    co_await registry.finish("d1");
    co_await registry.cancel("d1");  // a cancel of a finished key makes a new, cancelled entry
    auto late = co_await registry.subscribe("d1");
    co_await registry.finish("d1");
    auto again = co_await registry.subscribe("d1");
    co_return std::vector<bool>{fresh.is_set(), late.is_set(), again.is_set()};
  }());
  EXPECT_EQ(values, (std::vector<bool>{false, true, false}));
}

// Finishing an unknown key must not create an entry, and a second cancel must not need a second
// finish: the registry ends up empty.
TEST(TransferRegistryTest, UnknownKeysAndRepeatsAreHarmless) {
  TransferRegistry registry;
  rt::block_on([&]() -> rt::Task<void> {
    co_await registry.finish("never");
    co_await registry.finish_upload("never");
    co_await registry.cancel("x");
    co_await registry.cancel("x");
    co_await registry.finish("x");
    co_await registry.finish("x");
  }());
  EXPECT_TRUE(sorted_keys(registry).empty());
  // Pins the key format, which the finish_upload test above writes out by hand.
  EXPECT_EQ(TransferRegistry::part_key("t1", "a9"), "upload-part:t1:a9");
}
