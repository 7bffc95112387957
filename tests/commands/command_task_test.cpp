// A command run as a task of the run time always answers the page: a task that ends in an exception is
// rejected with the generic text of a failed command, and the exception goes to the log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch.hpp"
#include "framework/ipc.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::app {
namespace {

using namespace std::chrono_literals;

TEST(CommandTaskTest, ATaskThatThrowsIsAnsweredWithTheGenericTextAndLogged) {
  log::Capture capture;
  std::promise<framework::Answer> answered;
  auto page = answered.get_future();
  auto responder = framework::Responder::with_sink(
      [&answered](framework::Answer answer) { answered.set_value(std::move(answer)); }, "download_file");
  auto task = [](framework::Responder) -> rt::Task<void> {
    co_await rt::sleep(1ms);  // thrown on the worker pool, after the task's first suspension
    throw std::runtime_error("invalid UTF-8 byte at index 2");
  };
  spawn_command_task("download_file", task(responder), responder);
  responder = framework::Responder::with_sink(nullptr);  // only the task and the dispatcher hold the call now
  const auto answer = page.get();
  ASSERT_EQ(answer.kind, framework::Answer::Kind::Rejection) << answer.json_text;
  EXPECT_EQ(nlohmann::json::parse(answer.json_text).get<std::string>(), "command download_file failed: internal error");
  // The record is written before the rejection: it is there once the page has its answer.
  const auto records = capture.matching(log::target::commands, "command task threw");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("command"), "download_file");
  EXPECT_EQ(records[0].field("error"), "invalid UTF-8 byte at index 2");
}

}  // namespace
}  // namespace tessaro::app
