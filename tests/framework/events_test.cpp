#include <gtest/gtest.h>

#include "framework/events.hpp"

using namespace tessaro::framework;

namespace {

struct Page {
  std::vector<Event> got;
  EventHub::PageSink sink() {
    return [this](const Event& e) { got.push_back(e); };
  }
};

}  // namespace

TEST(EventHubTest, EventsBeforeTheFirstListenerWaitForIt) {
  EventHub hub;
  Page page;
  hub.set_page_sink(page.sink());
  hub.emit({"download-progress", R"({"downloaded":1})"});
  hub.emit({"download-progress", R"({"downloaded":2})"});
  hub.emit({"updater-state", R"({"phase":"idle"})"});
  EXPECT_TRUE(page.got.empty());
  EXPECT_EQ(hub.queued("download-progress"), 2u);

  hub.page_listen("download-progress", 1);
  ASSERT_EQ(page.got.size(), 2u);
  EXPECT_EQ(page.got[0].payload_json, R"({"downloaded":1})");  // in emit order
  EXPECT_EQ(page.got[1].payload_json, R"({"downloaded":2})");
  EXPECT_EQ(hub.queued("download-progress"), 0u);
  EXPECT_EQ(hub.queued("updater-state"), 1u);  // other names keep waiting

  hub.emit({"download-progress", R"({"downloaded":3})"});
  ASSERT_EQ(page.got.size(), 3u);  // live now

  hub.page_listen("download-progress", 2);  // a second listener flushes nothing again
  EXPECT_EQ(page.got.size(), 3u);
}

TEST(EventHubTest, UnlistenAndNewDocumentsQueueAgain) {
  EventHub hub;
  Page page;
  hub.set_page_sink(page.sink());
  hub.page_listen("window://resized", 7);
  hub.page_unlisten("window://resized", 7);
  hub.emit({"window://resized", "{}"});
  EXPECT_TRUE(page.got.empty());
  EXPECT_EQ(hub.queued("window://resized"), 1u);

  hub.page_listen("updater-state", 1);
  EXPECT_TRUE(hub.page_listens("updater-state"));
  hub.page_reset();
  EXPECT_FALSE(hub.page_listens("updater-state"));
  hub.emit({"updater-state", "null"});
  EXPECT_TRUE(page.got.empty());
}

TEST(EventHubTest, QueueIsBoundedOldestDropped) {
  EventHub hub;
  Page page;
  hub.set_page_sink(page.sink());
  for (std::size_t i = 0; i < EventHub::kQueueLimit + 10; ++i) hub.emit({"x", std::to_string(i)});
  EXPECT_EQ(hub.queued("x"), EventHub::kQueueLimit);
  hub.page_listen("x", 1);
  ASSERT_EQ(page.got.size(), EventHub::kQueueLimit);
  EXPECT_EQ(page.got.front().payload_json, "10");
}

TEST(EventHubTest, NativeListenersGetEveryEventAtOnce) {
  EventHub hub;
  std::vector<std::string> seen;
  auto id = hub.listen("deep-link://new-url", [&](const Event& e) { seen.push_back(e.payload_json); });
  hub.emit({"deep-link://new-url", R"(["quillmere-tessaro-universal://open"])"});
  hub.emit({"other", "1"});
  hub.unlisten(id);
  hub.emit({"deep-link://new-url", "[]"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"(["quillmere-tessaro-universal://open"])");
}
