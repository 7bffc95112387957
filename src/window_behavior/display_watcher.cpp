/*
 * Polls the monitor list on GLib timers and puts the window back to its configured size when the
 * list differs from the stored one. DisplayWatcher compares and decides; spawn_display_watcher
 * hands it snapshot_monitors as its source and reset_window as its reset. A reset is asynchronous:
 * it requests the new size, lets settle_poll watch until the window has it or the polls run out,
 * then centres and sets the minimum size. The timers and the watcher's state live on the main
 * loop, so nothing here is locked.
 */
#include "window_behavior/display_watcher.hpp"

#include <glib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "framework/main_thread.hpp"

#include "log/log.hpp"

namespace tessaro::window_behavior {

bool same_monitor(const MonitorSnapshot& a, const MonitorSnapshot& b) {
  // Comparing bits makes a NaN scale equal to the same NaN, where == would report a change at
  // every tick.
  return std::bit_cast<std::uint64_t>(a.scale_factor) == std::bit_cast<std::uint64_t>(b.scale_factor) && a.x == b.x &&
         a.y == b.y && a.width == b.width && a.height == b.height;
}

bool same_layout(std::span<const MonitorSnapshot> a, std::span<const MonitorSnapshot> b) {
  if (a.size() != b.size()) return false;
  // Comparison goes by place, so the same monitors listed in another order count as a change.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_monitor(a[i], b[i])) return false;
  return true;
}

void DisplayWatcher::start() {
  auto initial = source_();
  if (!initial.ok()) {
    log::warn(log::target::app, "读取初始显示配置失败", {{"error", initial.error()}});
    // With nothing stored, the first later tick that reads a non-empty list counts as a change and
    // resets the window.
    stored_.clear();
    return;
  }
  stored_ = initial.release_value();
}

bool DisplayWatcher::tick() {
  auto current = source_();
  if (!current.ok()) {
    log::debug(log::target::app, "暂时无法读取显示配置", {{"error", current.error()}});
    return false;
  }
  // A momentarily empty list (a monitor being reconfigured) is not a layout.
  if (current->empty() || same_layout(*current, stored_)) return false;
  // Stored before the reset runs, so a reset that fails or is still settling is not started again
  // by the next tick for the same layout.
  stored_ = current.release_value();
  reset_([](Result<void, std::string> reset) {
    if (!reset.ok()) log::warn(log::target::app, "显示配置变化后恢复默认窗口尺寸失败", {{"error", reset.error()}});
    else log::info(log::target::app, "显示配置已变化，窗口已恢复默认尺寸并居中");
  });
  return true;
}

Result<std::vector<MonitorSnapshot>, std::string> snapshot_monitors(const framework::Window& window) {
  auto monitors = window.available_monitors();
  if (!monitors.ok()) return monitors.error().text();
  std::vector<MonitorSnapshot> out;
  out.reserve(monitors->size());
  for (const auto& m : *monitors)
    out.push_back({m.scale_factor, m.position.x, m.position.y, m.size.width, m.size.height});
  return out;
}

framework::FwStatus apply_frame_min_size(const framework::Window& window, const context::WindowConfig& record) {
  if (!record.min_width || !record.min_height) return {};
  auto decorated = window.is_decorated();
  if (!decorated.ok()) return decorated.release_error();
  if (*decorated) return {};
  auto scale = window.scale_factor();
  if (!scale.ok()) return scale.release_error();
  auto outer = window.outer_size();
  if (!outer.ok()) return outer.release_error();
  auto inner = window.inner_size();
  if (!inner.ok()) return inner.release_error();
  return window.set_min_size(frame_min_size(record, *scale, *outer, *inner));
}

framework::LogicalSize frame_min_size(const context::WindowConfig& record, double scale, framework::PhysicalSize outer,
                                      framework::PhysicalSize inner) {
  // Widening to double before subtracting keeps an inner size larger than the outer one from
  // wrapping round as unsigned. Minimum 800, scale 2, outer 1640 and inner 1600 give 800 + 40 / 2
  // = 820.
  const double frame_w = std::max(0.0, double(outer.width) - double(inner.width));
  const double frame_h = std::max(0.0, double(outer.height) - double(inner.height));
  return {record.min_width.value_or(0) + frame_w / scale, record.min_height.value_or(0) + frame_h / scale};
}

namespace {

// Polls on the main loop until the window is unmaximized at the requested size, then runs `then`.
struct Settle {
  framework::Window window;
  framework::PhysicalSize target;
  std::function<void()> then;
  int polls_left;
};

gboolean settle_poll(gpointer data) {
  auto* settle = static_cast<Settle*>(data);
  auto maximized = settle->window.is_maximized();
  auto size = settle->window.inner_size();
  // A failed read counts as not settled: it uses up a poll and does not end the wait.
  const bool settled = maximized.ok() && !*maximized && size.ok() && *size == settle->target;
  // The last allowed poll falls through, so `then` runs once even if the window never reaches the
  // target.
  if (!settled && --settle->polls_left > 0) return G_SOURCE_CONTINUE;
  settle->then();
  delete settle;
  return G_SOURCE_REMOVE;
}

}  // namespace

void reset_window(const framework::Window& window, const context::WindowConfig& record,
                  const std::function<void(framework::FwStatus)>& done) {
  auto maximized = window.is_maximized();
  if (!maximized.ok()) return done(maximized.release_error());
  if (*maximized)
    if (auto s = window.unmaximize(); !s.ok()) return done(s);
  if (auto s = window.set_size({record.width, record.height}); !s.ok()) return done(s);
  auto scale = window.scale_factor();
  if (!scale.ok()) return done(scale.release_error());

  constexpr int kPollMs = 25;
  // The size is polled in physical pixels, so the logical target is scaled and rounded: 1001 at
  // 1.25 is 1251.25, hence 1251. The captures are copies because this function returns before the
  // timer fires. 2000 / 25 gives 80 polls.
  auto* settle = new Settle{window,
                            {static_cast<std::uint32_t>(std::lround(record.width * *scale)),
                             static_cast<std::uint32_t>(std::lround(record.height * *scale))},
                            [window, record, done] {
                              if (auto s = window.center(); !s.ok()) return done(s);
                              done(apply_frame_min_size(window, record));
                            },
                            static_cast<int>(kSettleTime.count() / kPollMs)};
  g_timeout_add(kPollMs, settle_poll, settle);
}

void spawn_display_watcher(framework::Window window, context::WindowConfig record) {
  framework::main_thread::run_or_post([window = std::move(window), record = std::move(record)]() mutable {
    // Lives as long as the process: the timer is never removed.
    auto* watcher = new DisplayWatcher([window] { return snapshot_monitors(window); },
                                       [window, record](const DisplayWatcher::ResetDone& done) {
                                         reset_window(window, record, [done](const framework::FwStatus& status) {
                                           if (!status.ok()) done(status.error().text());
                                           else done(Result<void, std::string>());
                                         });
                                       });
    watcher->start();
    // A GLib timeout first fires after a full period, so this call covers the start; when the
    // initial read failed, it also retries at once.
    watcher->tick();
    g_timeout_add(
        static_cast<guint>(kDisplayPollPeriod.count()),
        [](gpointer data) -> gboolean {
          static_cast<DisplayWatcher*>(data)->tick();
          return G_SOURCE_CONTINUE;
        },
        watcher);
  });
}

}  // namespace tessaro::window_behavior
