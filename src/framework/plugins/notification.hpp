// notification: desktop notifications through libnotify (the freedesktop notification service on the
// session bus). Linux has no permission prompt: permission is always granted. Without a notification
// service, notify fails with a logged error and a rejection; nothing crashes.
//   plugin:notification|is_permission_granted -> true
//   plugin:notification|request_permission    -> "granted"
//   plugin:notification|notify {title, body?} -> null
#pragma once

#include <mutex>
#include <string>

#include "framework/plugin.hpp"

namespace tessaro::framework {

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  bool invoke(const AppHandle& app, std::string_view command, InvokeRequest& request, Responder& responder) override;
  void on_exit() override;

 private:
  std::mutex mutex_;  // libnotify is used from one thread at a time
  bool initialised_ = false;
};

}  // namespace tessaro::framework
