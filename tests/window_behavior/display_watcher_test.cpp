#include "window_behavior/display_watcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "log/log.hpp"

namespace tessaro::window_behavior {
namespace {

using Layout = std::vector<MonitorSnapshot>;
using Read = Result<Layout, std::string>;

const MonitorSnapshot kLaptop{1.0, 0, 0, 1920, 1080};
const MonitorSnapshot kExternal{2.0, 1920, 0, 5120, 2880};

// A scripted monitor source and a counting reset.
struct Script {
  std::deque<Read> reads;
  Read last = Layout{kLaptop};
  int resets = 0;
  std::optional<std::string> reset_error;

  DisplayWatcher watcher() {
    return DisplayWatcher(
        [this]() -> Read {
          if (reads.empty()) return last;
          last = reads.front();
          reads.pop_front();
          return last;
        },
        [this](DisplayWatcher::ResetDone done) {
          ++resets;
          if (reset_error) done(*reset_error);
          else done(Result<void, std::string>());
        });
  }
};

TEST(DisplayLayout, ComparesAllFiveFieldsAndTheOrder) {
  auto with = [](auto change) {
    MonitorSnapshot m = kLaptop;
    change(m);
    return m;
  };
  struct Case {
    const char* what;
    Layout next;
    bool same;
  };
  const Case cases[] = {
      {"identical", {kLaptop}, true},
      {"scale factor", {with([](auto& m) { m.scale_factor = 1.25; })}, false},
      {"scale factor by one bit", {with([](auto& m) { m.scale_factor = std::nextafter(1.0, 2.0); })}, false},
      {"resolution", {with([](auto& m) { m.width = 2560; })}, false},
      {"height", {with([](auto& m) { m.height = 1200; })}, false},
      {"position x", {with([](auto& m) { m.x = -1920; })}, false},
      {"position y", {with([](auto& m) { m.y = 200; })}, false},
      {"monitor added", {kLaptop, kExternal}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_layout(Layout{kLaptop}, c.next), c.same) << c.what;

  EXPECT_FALSE(same_layout(Layout{kLaptop, kExternal}, Layout{kExternal, kLaptop}))
      << "the same monitors in another order";
  // Bit for bit: 0.0 and -0.0 compare equal as numbers but are different scale factors.
  EXPECT_FALSE(same_monitor(with([](auto& m) { m.scale_factor = 0.0; }), with([](auto& m) { m.scale_factor = -0.0; })));
  const double nan = std::nan("");
  EXPECT_TRUE(same_monitor(with([&](auto& m) { m.scale_factor = nan; }), with([&](auto& m) { m.scale_factor = nan; })));
}

TEST(DisplayWatcher, ResetsOnceOnAChangeWithOneInfoRecord) {
  log::Capture capture;
  Script script;
  script.reads = {Layout{kLaptop}, Layout{kLaptop}, Layout{kLaptop, kExternal}, Layout{kLaptop, kExternal}};
  auto watcher = script.watcher();
  watcher.start();
  EXPECT_FALSE(watcher.tick()) << "the first tick sees the initial layout";
  EXPECT_TRUE(watcher.tick());
  EXPECT_FALSE(watcher.tick());
  EXPECT_EQ(script.resets, 1);
  EXPECT_EQ(capture.matching(log::target::app, "显示配置已变化，窗口已恢复默认尺寸并居中").size(), 1u);
  EXPECT_TRUE(same_layout(watcher.stored(), Layout{kLaptop, kExternal}));
}

TEST(DisplayWatcher, IgnoresEmptyListsAndFailedReads) {
  log::install({.filter = *log::Filter::parse("tessaro_desktop=debug"), .color = false});
  log::Capture capture;
  Script script;
  script.reads = {Layout{kLaptop}, Layout{}, Read(std::string("no display")), Layout{kLaptop}};
  auto watcher = script.watcher();
  watcher.start();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(watcher.tick());
  EXPECT_EQ(script.resets, 0);
  auto misses = capture.matching(log::target::app, "暂时无法读取显示配置");
  ASSERT_EQ(misses.size(), 1u);
  EXPECT_EQ(misses[0].level, log::Level::Debug);
  EXPECT_EQ(misses[0].field("error"), "no display");
}

TEST(DisplayWatcher, AFailedFirstReadMakesTheFirstGoodReadAChange) {
  log::Capture capture;
  Script script;
  script.reads = {Read(std::string("not yet")), Layout{kLaptop}, Layout{kLaptop}};
  auto watcher = script.watcher();
  watcher.start();
  auto warn = capture.matching(log::target::app, "读取初始显示配置失败");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(warn[0].field("error"), "not yet");
  EXPECT_TRUE(watcher.tick());
  EXPECT_FALSE(watcher.tick());
  EXPECT_EQ(script.resets, 1);
}

TEST(DisplayWatcher, AFailedResetIsLoggedAndNotRetried) {
  log::Capture capture;
  Script script;
  script.reset_error = "window gone";
  script.reads = {Layout{kLaptop}, Layout{kExternal}, Layout{kExternal}};
  auto watcher = script.watcher();
  watcher.start();
  EXPECT_TRUE(watcher.tick());
  EXPECT_FALSE(watcher.tick());
  EXPECT_EQ(script.resets, 1);
  auto warn = capture.matching(log::target::app, "显示配置变化后恢复默认窗口尺寸失败");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].field("error"), "window gone");
  EXPECT_TRUE(capture.matching(log::target::app, "显示配置已变化，窗口已恢复默认尺寸并居中").empty());
}

TEST(FrameMinSize, AddsTheFrameInLogicalPixels) {
  context::WindowConfig record;
  record.min_width = 1280;
  record.min_height = 720;
  struct Case {
    double scale;
    framework::PhysicalSize outer, inner;
    double width, height;
  };
  const Case cases[] = {
      {2.0, {2560, 1468}, {2560, 1440}, 1280, 734},  // a 28-pixel title bar at scale 2
      {1.0, {1282, 745}, {1280, 720}, 1282, 745},
      {1.0, {1280, 720}, {1290, 730}, 1280, 720},  // a frame smaller than nothing counts as none
  };
  for (const auto& c : cases) {
    auto size = frame_min_size(record, c.scale, c.outer, c.inner);
    EXPECT_DOUBLE_EQ(size.width, c.width);
    EXPECT_DOUBLE_EQ(size.height, c.height);
  }
}

}  // namespace
}  // namespace tessaro::window_behavior
