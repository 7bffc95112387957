/*
 * Answers the two permission commands at once and hands notify to the blocking pool, where the
 * responder is answered once libnotify has finished. The mutex covers libnotify and initialised_,
 * which those tasks share with on_exit.
 */
#include "framework/plugins/notification.hpp"

#include <libnotify/notify.h>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "framework/args.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::framework {

bool NotificationPlugin::invoke(const AppHandle& app, std::string_view command, InvokeRequest& request,
                                Responder& responder) {
  if (command == "is_permission_granted") {
    responder.resolve(nlohmann::json(true));
    return true;
  }
  if (command == "request_permission") {
    responder.resolve(nlohmann::json("granted"));
    return true;
  }
  if (command != "notify") return false;
  auto title = arg<std::string>(request, "title");
  auto body = optional_arg<std::string>(request, "body");
  if (!title.ok() || !body.ok()) {
    responder.reject(!title.ok() ? title.error().text : body.error().text);
    return true;
  }
  // Showing is a synchronous D-Bus call that can wait on a slow service: not on the main thread.
  asio::post(rt::blocking_pool(), [this, responder = std::move(responder),
                                   app_name = app.context().config.identity.product_name, title = title.release_value(),
                                   body = body.release_value().value_or("")] {
    std::lock_guard lock(mutex_);
    // Started by the first notification; after a failure the flag stays false, so the next
    // notification tries again.
    if (!initialised_) initialised_ = notify_init(app_name.c_str());
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* error = nullptr;
    bool shown = initialised_ && notify_notification_show(n, &error);
    // The text is copied out here because g_clear_error frees the message.
    std::string reason = error ? error->message : (initialised_ ? "unknown error" : "libnotify could not start");
    g_clear_error(&error);
    g_object_unref(n);
    if (shown) {
      responder.resolve(nullptr);
      return;
    }
    log::warn(log::target::framework, "notification failed", {{"error", reason}});
    responder.reject(fmt::format("the notification could not be shown: {}", reason));
  });
  return true;
}

void NotificationPlugin::on_exit() {
  // Tries the lock without waiting: a task inside a slow D-Bus call holds it, and waiting would
  // hold up the exit. In that case notify_uninit is skipped.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock.owns_lock() && initialised_) notify_uninit();
}

}  // namespace tessaro::framework
