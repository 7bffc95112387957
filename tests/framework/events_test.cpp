#include <gtest/gtest.h>

#include "framework/event_hub.hpp"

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

TEST(EventHubTest, WindowEventsAreNeverKeptForALaterListener) {
  EventHub hub;
  Page page;
  hub.set_page_sink(page.sink());
  // A drop on a page that does not take drops, then the files page opens and listens.
  const std::vector<Event> moments = {
      {"window://drag-enter", R"({"paths":["/home/u/a.txt"],"position":{"x":1,"y":2}})"},
      {"window://drag-over", R"({"position":{"x":3,"y":4}})"},
      {"window://drag-drop", R"({"paths":["/home/u/a.txt"],"position":{"x":3,"y":4}})"},
      {"window://drag-leave", "null"},
      {"window://focus", "null"},
      {"window://blur", "null"},
      {"window://resized", R"({"width":800,"height":600})"},
      {"window://close-requested", "null"},
      {"deep-link://new-url", "[]"},
  };
  for (const auto& e : moments) hub.emit(e);
  for (const auto& e : moments) {
    EXPECT_EQ(hub.queued(e.name), 0u) << e.name;
    hub.page_listen(e.name, 1);
  }
  EXPECT_TRUE(page.got.empty());

  // Once listened to they arrive live.
  hub.emit(moments[2]);
  ASSERT_EQ(page.got.size(), 1u);
  EXPECT_EQ(page.got[0].name, "window://drag-drop");

  // A listener that goes away leaves nothing behind for the next one.
  hub.page_unlisten("window://drag-drop", 1);
  hub.emit(moments[2]);
  hub.page_listen("window://drag-drop", 2);
  EXPECT_EQ(page.got.size(), 1u);
}

TEST(EventHubTest, ANewDocumentStartsWithNoListenersAndNothingWaiting) {
  EventHub hub;
  Page page;
  hub.set_page_sink(page.sink());
  hub.emit({"download-progress", R"({"downloaded":1})"});
  hub.emit({"updater-state", R"({"phase":"checking"})"});
  hub.page_listen("download-progress", 1);
  hub.page_listen("updater-state", 2);
  ASSERT_EQ(page.got.size(), 2u);  // within one document, reports wait for the first listener

  hub.emit({"updater-state", R"({"phase":"idle"})"});
  EXPECT_EQ(page.got.size(), 3u);
  hub.page_reset();  // reload
  EXPECT_FALSE(hub.page_listens("updater-state"));
  hub.emit({"updater-state", R"({"phase":"downloading"})"});  // raised before the reload's first listener
  EXPECT_EQ(hub.queued("updater-state"), 1u);
  hub.page_reset();  // and reloaded once more before anyone listened: the old report is gone
  EXPECT_EQ(hub.queued("updater-state"), 0u);
  hub.page_listen("updater-state", 3);
  EXPECT_EQ(page.got.size(), 3u);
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
