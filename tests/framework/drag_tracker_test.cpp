/*
 * Drives a DragTracker by hand through the calls of a drag and checks which window events come
 * out. Motion stays silent until data brings the paths, which raises drag-enter; later motion
 * raises drag-over. A leave is only noted at first and becomes drag-leave when flush_leave runs,
 * unless a drop came before it.
 */
#include <gtest/gtest.h>

#include "framework/drag_tracker.hpp"

using namespace tessaro::framework;

namespace {
std::vector<std::string> names(const std::vector<DragTracker::Emit>& emits) {
  std::vector<std::string> out;
  for (const auto& e : emits) out.push_back(e.event);
  return out;
}
}  // namespace

TEST(DragTrackerTest, HoverThenDrop) {
  DragTracker t;
  EXPECT_TRUE(t.motion({10, 20}).empty());  // paths not known yet
  auto enter = t.data({"/home/u/a.txt"}, {10, 20});
  ASSERT_EQ(names(enter), std::vector<std::string>{"window://drag-enter"});
  EXPECT_EQ(enter[0].payload, (nlohmann::json{{"paths", {"/home/u/a.txt"}}, {"position", {{"x", 10}, {"y", 20}}}}));
  auto over = t.motion({11, 21});
  ASSERT_EQ(names(over), std::vector<std::string>{"window://drag-over"});
  EXPECT_EQ(over[0].payload, (nlohmann::json{{"position", {{"x", 11}, {"y", 21}}}}));
  // GTK raises leave before the drop: no drag-leave may reach the page.
  EXPECT_TRUE(t.leave());
  auto drop = t.drop({12, 22});
  ASSERT_EQ(names(drop), std::vector<std::string>{"window://drag-drop"});
  EXPECT_EQ(drop[0].payload["paths"], nlohmann::json({"/home/u/a.txt"}));
  // The drop has used up the noted leave, so a late flush must not add a drag-leave after
  // drag-drop.
  EXPECT_TRUE(t.flush_leave().empty());
  EXPECT_TRUE(t.data({"/home/u/a.txt"}, {12, 22}).empty());  // the view asking for the data again
}

TEST(DragTrackerTest, HoverThenLeave) {
  DragTracker t;
  t.motion({1, 1});
  t.data({"/a", "/b"}, {1, 1});
  EXPECT_TRUE(t.leave());
  EXPECT_EQ(names(t.flush_leave()), std::vector<std::string>{"window://drag-leave"});
  // Coming back is a new drag.
  t.motion({2, 2});
  EXPECT_EQ(names(t.data({"/a"}, {2, 2})), std::vector<std::string>{"window://drag-enter"});
}

TEST(DragTrackerTest, DragsWithoutFilesAreSilent) {
  DragTracker t;
  EXPECT_TRUE(t.motion({1, 1}).empty());
  EXPECT_TRUE(t.data({}, {1, 1}).empty());
  // False means there is nothing to flush: with no paths, no drag-enter was raised that a leave
  // would have to close.
  EXPECT_FALSE(t.leave());
  EXPECT_TRUE(t.drop({1, 1}).empty());
}

// Of five entries three survive: escapes are decoded and the host "localhost" is accepted, while
// the https address and the file address with a query are left out.
TEST(DragTrackerTest, UriListToPaths) {
  EXPECT_EQ(DragTracker::paths_from_uri_list({"file:///home/u/My%20File.txt", "file://localhost/tmp/x",
                                              "https://example.com/a", "file:///tmp/q?x", "file:///%E4%B8%AD.txt"}),
            (std::vector<std::string>{"/home/u/My File.txt", "/tmp/x", "/中.txt"}));
}
