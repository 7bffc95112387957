#include "window_behavior/quit.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/app.hpp"

namespace tessaro::window_behavior {
namespace {

TEST(QuitRoutine, RacedFromManyThreadsRunsItsStepsOnceInOrder) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> flag{false};
    std::mutex mutex;
    std::vector<std::string> steps_seen;
    auto record = [&](const char* step) {
      return [&, step] {
        std::lock_guard lock(mutex);
        steps_seen.push_back(step);
      };
    };
    const QuitSteps steps{.install_on_exit = record("install"),
                          .request_exit = record("exit 0"),
                          .cleanup = record("cleanup"),
                          .end_process = record("end")};
    std::atomic<int> went_on{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (run_quit(flag, steps)) ++went_on;
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(went_on.load(), 1);
    EXPECT_EQ(steps_seen, (std::vector<std::string>{"install", "exit 0", "cleanup", "end"}));
    EXPECT_TRUE(flag.load());
    EXPECT_FALSE(run_quit(flag, steps)) << "a later quit returns without effect";
    EXPECT_EQ(steps_seen.size(), 4u);
  }
}

TEST(QuitRoutine, RunsWithoutAnInstallStep) {
  std::atomic<bool> flag{false};
  bool ended = false;
  EXPECT_TRUE(run_quit(flag, {.end_process = [&] { ended = true; }}));
  EXPECT_TRUE(ended);
}

TEST(ExitRequest, ARequestWithoutACodeQuitsUnlessTheQuitHasStarted) {
  using D = ExitDecision;
  struct Case {
    const char* what;
    std::optional<int> code;
    bool quitting;
    D expected;
  };
  // The framework asks without a code only once the last window has closed: window "main" was closed
  // before the page took over its close requests, so the program quits rather than run on with no window.
  const Case cases[] = {
      {"no code, not quitting", std::nullopt, false, D::Quit},
      {"no code, quitting", std::nullopt, true, D::Allow},
      {"code 0, not quitting", 0, false, D::Allow},
      {"code 0, quitting", 0, true, D::Allow},
      {"restart, not quitting", framework::kRestartExitCode, false, D::Allow},
      {"restart, quitting", framework::kRestartExitCode, true, D::Allow},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_exit_request(c.code, c.quitting), c.expected) << c.what;
}

}  // namespace
}  // namespace tessaro::window_behavior
