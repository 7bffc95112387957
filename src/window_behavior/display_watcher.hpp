// The display watcher: every 750 ms it reads the monitors of window "main"; when their layout changed it
// puts the window back to its configured size in the middle of the screen.
//
// DisplayWatcher holds the decision and its log records; where the monitors come from and how the window
// is reset are handed in, so the same logic runs on the main loop and in tests with a scripted source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "error/result.hpp"
#include "framework/window.hpp"

namespace tessaro::window_behavior {

// One monitor as the window sees it: scale, position and size in physical pixels. Name and work area are
// left out on purpose: they change without the layout changing.
struct MonitorSnapshot {
  double scale_factor = 1;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// All five fields equal, the scale factor bit for bit.
bool same_monitor(const MonitorSnapshot& a, const MonitorSnapshot& b);
// Same length and the same monitor at every place.
bool same_layout(std::span<const MonitorSnapshot> a, std::span<const MonitorSnapshot> b);

inline constexpr std::chrono::milliseconds kDisplayPollPeriod{750};

class DisplayWatcher {
 public:
  // Reads the monitors; an error is the display text of the failure.
  using MonitorSource = std::function<Result<std::vector<MonitorSnapshot>, std::string>()>;
  // Unmaximizes if needed, sets the configured size, centres, applies the frame minimum; stops at the first
  // failure. Hands its outcome (a failure's display text) to `done`, now or later on the same thread.
  using ResetDone = std::function<void(Result<void, std::string>)>;
  using WindowReset = std::function<void(ResetDone done)>;

  DisplayWatcher(MonitorSource source, WindowReset reset) : source_(std::move(source)), reset_(std::move(reset)) {}

  // The initial read: WARN "读取初始显示配置失败" on failure, and the stored list starts empty.
  void start();
  // One timer tick. Returns true when a layout change was seen (the reset ran, whatever its outcome).
  bool tick();

  const std::vector<MonitorSnapshot>& stored() const { return stored_; }

 private:
  MonitorSource source_;
  WindowReset reset_;
  std::vector<MonitorSnapshot> stored_;
};

// The monitors available to the window, in the framework's order, with the five compared fields.
Result<std::vector<MonitorSnapshot>, std::string> snapshot_monitors(const framework::Window& window);

// For a window without native decorations: a minimum size of the record's minimum plus the frame
// (outer minus inner size, in logical pixels). Records without a minimum and decorated windows are left
// alone. Stops at the first failed window call.
framework::FwStatus apply_frame_min_size(const framework::Window& window, const context::WindowConfig& record);
// Its arithmetic: the record's minimum plus the frame (outer minus inner, physical, never negative) divided
// by the scale factor.
framework::LogicalSize frame_min_size(const context::WindowConfig& record, double scale, framework::PhysicalSize outer,
                                      framework::PhysicalSize inner);

// Unmaximize if maximized, the record's size, centre, apply_frame_min_size; stops at the first failure.
// The centring waits until the window manager has applied the new size (at most kSettleTime): centring on
// the old, maximized frame would put the window in the corner. Main thread.
void reset_window(const framework::Window& window, const context::WindowConfig& record,
                  const std::function<void(framework::FwStatus)>& done);
inline constexpr std::chrono::milliseconds kSettleTime{2000};

// Starts the watcher on the main loop: the initial read, then a tick every 750 ms, the first at once. It
// runs for the life of the process, also while the window is hidden.
void spawn_display_watcher(framework::Window window, context::WindowConfig record);

}  // namespace tessaro::window_behavior
