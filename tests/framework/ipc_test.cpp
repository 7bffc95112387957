/*
 * Checks the answering side of a command request: a Responder passes exactly one answer to its
 * sink, however many copies exist and whichever thread answers. If the last copy goes away
 * unanswered, the sink gets a rejection instead. The tests gather answers in Collected and look at
 * them once the responders are gone or the threads joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/ipc.hpp"

using namespace tessaro::framework;

namespace {

// The sink runs on whichever thread answers, hence the lock. It captures this, so a Collected must
// outlive each responder made from it.
struct Collected {
  std::mutex mutex;
  std::vector<Answer> answers;
  Responder::Sink sink() {
    return [this](Answer a) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(a));
    };
  }
};

}  // namespace

TEST(ResponderTest, FirstAnswerWinsAcrossThreads) {
  Collected collected;
  {
    auto responder = Responder::with_sink(collected.sink(), "hash_file");
    std::vector<std::thread> threads;
    // Each thread holds its own copy of the same responder. Which number wins depends on
    // scheduling, so only the count and kind are checked.
    for (int i = 0; i < 8; ++i) threads.emplace_back([responder, i] { responder.resolve(nlohmann::json(i)); });
    for (auto& t : threads) t.join();
    responder.reject("too late");
    EXPECT_TRUE(responder.answered());
  }
  ASSERT_EQ(collected.answers.size(), 1u);  // and no drop rejection after the copies went away
  EXPECT_EQ(collected.answers[0].kind, Answer::Kind::Json);
}

TEST(ResponderTest, DroppedWithoutAnswerRejects) {
  Collected collected;
  {
    // The second argument names the command in the rejection sent on a drop.
    auto responder = Responder::with_sink(collected.sink(), "put_part");
    auto copy = responder;
    (void)copy;
  }
  ASSERT_EQ(collected.answers.size(), 1u);
  EXPECT_EQ(collected.answers[0].kind, Answer::Kind::Rejection);
  EXPECT_EQ(nlohmann::json::parse(collected.answers[0].json_text), "command put_part ended without an answer");
}

TEST(ResponderTest, AnswerForms) {
  Collected collected;
  Responder::with_sink(collected.sink()).resolve(nullptr);
  nlohmann::ordered_json ordered;
  ordered["ok"] = true;
  ordered["latencyMs"] = 3;
  ordered["dnsMs"] = 1;
  Responder::with_sink(collected.sink()).resolve(ordered);
  Responder::with_sink(collected.sink()).resolve_bytes(Bytes{0, 255, 10});
  Responder::with_sink(collected.sink()).reject("文件读写失败 \"quoted\"");
  // 0xFF can't occur in UTF-8, and a strict JSON dump would throw on it.
  Responder::with_sink(collected.sink()).resolve(nlohmann::json(std::string("bad \xff byte")));
  ASSERT_EQ(collected.answers.size(), 5u);
  EXPECT_EQ(collected.answers[0].json_text, "null");
  EXPECT_EQ(collected.answers[1].json_text, R"({"ok":true,"latencyMs":3,"dnsMs":1})");  // key order kept
  EXPECT_EQ(collected.answers[2].kind, Answer::Kind::Bytes);
  EXPECT_EQ(collected.answers[2].bytes, (Bytes{0, 255, 10}));
  EXPECT_EQ(collected.answers[3].kind, Answer::Kind::Rejection);
  EXPECT_EQ(nlohmann::json::parse(collected.answers[3].json_text), "文件读写失败 \"quoted\"");
  EXPECT_EQ(nlohmann::json::parse(collected.answers[4].json_text), "bad \xef\xbf\xbd byte");  // U+FFFD, no throw
}

TEST(InvokeRequestTest, HeaderLookupIgnoresCase) {
  InvokeRequest r;
  r.headers = {{"x-put-url", "https://s3/x"}, {"x-content-type", "image/png"}};
  EXPECT_EQ(r.header("X-Put-Url"), std::optional<std::string_view>("https://s3/x"));
  EXPECT_EQ(r.header("x-missing"), std::nullopt);
}
