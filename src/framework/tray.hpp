// The tray icon: a StatusNotifierItem with a com.canonical.dbusmenu menu, exported on the session bus.
//
// The item registers with org.kde.StatusNotifierWatcher whenever a watcher is (or later comes) on the bus,
// so a desktop without a tray host starts normally and the icon shows up once a host appears. Hosts call
// Activate on a left click (the menu opens on a right click unless `menu_on_left_click`); two Activate calls
// within the double-click time make a left double click.
//
// A Tray is created, used and destroyed on one thread; its D-Bus calls and callbacks run in that thread's
// default main context (the main loop in the program).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/error.hpp"
#include "framework/image.hpp"

namespace tessaro::framework {

struct TrayMenuItem {
  std::string id;  // handed to on_menu_event when chosen
  std::string label;
  std::optional<Image> icon;
  bool enabled = true;
};

enum class MouseButton { Left, Middle, Right };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  std::int32_t x = 0, y = 0;  // screen position the host reported
};

struct TrayOptions {
  std::string id;
  std::optional<Image> icon;  // none: the item has no picture
  // Monochrome picture adapted to the panel by the system. No effect with StatusNotifierItem hosts.
  bool icon_as_template = false;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = true;
  std::chrono::milliseconds double_click_time{400};
  std::function<void(const std::string& item_id)> on_menu_event;
  std::function<void(const TrayIconEvent&)> on_icon_event;
};

class Tray {
 public:
  // Exports the item and its menu on the session bus and starts watching for a watcher. Fails when there
  // is no session bus, an item or menu picture cannot be used, or menu ids repeat.
  static FwResult<std::unique_ptr<Tray>> create(TrayOptions options);
  // Whether the session bus can be reached at all (without it no tray host can ever appear).
  static FwStatus session_bus();
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The bus name the item is exported under ("org.kde.StatusNotifierItem-<pid>-<n>").
  const std::string& bus_name() const;
  // Whether the current watcher accepted the item: a tray icon is on show. Any thread.
  bool registered() const;

  static constexpr const char* kItemPath = "/StatusNotifierItem";
  static constexpr const char* kMenuPath = "/MenuBar";

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The desktop's double-click time (GTK's setting; 400 ms when GTK is not initialised).
std::chrono::milliseconds system_double_click_time();

}  // namespace tessaro::framework
