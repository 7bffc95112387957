// A window of the app: a GTK toplevel holding one web view, looked up by label.
//
// Window is a cheap handle; copies name the same window. Every operation may be called from any thread:
// on the main thread it runs at once, from another thread it is handed to the main thread and the caller
// waits for the result (so never call one from a thread the main thread itself is waiting on). Once the
// window is destroyed every operation fails with an Error; nothing crashes.
//
// Sizes: logical pixels are GTK's application pixels; physical pixels are logical x scale factor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/error.hpp"

namespace tessaro::framework {

namespace detail {
struct WindowCore;
}

struct LogicalSize {
  double width = 0, height = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct Monitor {
  std::string name;
  double scale_factor = 1;
  PhysicalPosition position;
  PhysicalSize size;
};

class Window {
 public:
  const std::string& label() const;

  FwStatus show() const;
  FwStatus hide() const;
  FwStatus minimize() const;
  FwStatus unminimize() const;
  FwStatus maximize() const;
  FwStatus unmaximize() const;
  FwStatus toggle_maximize() const;
  // Raises the window and gives it the keyboard focus. With a startup id (a second start's
  // DESKTOP_STARTUP_ID) the window manager sees the activation as the user's own.
  FwStatus set_focus(std::optional<std::string> startup_id = std::nullopt) const;

  FwResult<bool> is_visible() const;
  FwResult<bool> is_minimized() const;
  FwResult<bool> is_maximized() const;
  FwResult<bool> is_focused() const;
  FwResult<bool> is_decorated() const;

  // Inner size in logical pixels.
  FwStatus set_size(LogicalSize size) const;
  // Centres the window (frame included) in the work area of its monitor.
  FwStatus center() const;
  FwResult<double> scale_factor() const;
  FwResult<PhysicalSize> inner_size() const;
  // The size including the window manager's frame.
  FwResult<PhysicalSize> outer_size() const;
  FwResult<PhysicalPosition> outer_position() const;
  // Minimum inner size in logical pixels; nothing removes the minimum.
  FwStatus set_min_size(std::optional<LogicalSize> size) const;
  // The monitors of the window's display, in the display's order.
  FwResult<std::vector<Monitor>> available_monitors() const;

  FwResult<std::string> title() const;
  FwStatus set_title(std::string title) const;
  // Starts a window-manager move with the mouse button the user is holding on the page.
  FwStatus start_dragging() const;
  // Whether the window shows in the taskbar and pager.
  FwStatus set_taskbar_visible(bool visible) const;
  // Closes as the user would: raises "window://close-requested"; the page decides while it listens to it.
  FwStatus close() const;
  // Destroys the window at once, without asking the page.
  FwStatus destroy() const;

  explicit Window(std::shared_ptr<detail::WindowCore> core);

 private:
  std::shared_ptr<detail::WindowCore> core_;
};

}  // namespace tessaro::framework
