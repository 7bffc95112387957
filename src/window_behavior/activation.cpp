/*
 * Brings the main window forward when the program is started a second time or a deep link arrives.
 * Link events pass through a payload check first, and anything malformed is ignored; a failure to
 * focus is only logged, so neither path reports back to its caller.
 */
#include "window_behavior/activation.hpp"

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "log/log.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/url_check.hpp"

namespace tessaro::window_behavior {

void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/, const std::string& startup_id) {
  auto status = focus_main_window(app, startup_id.empty() ? std::nullopt : std::optional<std::string>(startup_id));
  if (!status.ok())
    log::warn(log::target::app, "单实例二次启动聚焦主窗口失败", {{"error", error_text(status.error())}});
}

bool is_deep_link_payload(std::string_view payload_json) {
  // The JSON reader skips a byte-order mark; only whitespace may surround the array.
  if (payload_json.starts_with("\xEF\xBB\xBF")) return false;
  // With exceptions off, malformed text yields a discarded value, which is not an array and so
  // fails the next test.
  auto value = nlohmann::json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return false;
  for (const auto& element : value)
    if (!element.is_string() || !is_absolute_url(element.get_ref<const std::string&>())) return false;
  return true;
}

void on_deep_link_opened(const framework::AppHandle& app, const framework::Event& event) {
  if (!is_deep_link_payload(event.payload_json)) return;
  auto status = focus_main_window(app);
  if (!status.ok()) log::warn(log::target::app, "深链投递聚焦主窗口失败", {{"error", error_text(status.error())}});
}

void listen_deep_links(const framework::AppHandle& app) {
  // The handle is captured by value because the listener outlives this call.
  app.listen(std::string(kDeepLinkEvent), [app](const framework::Event& event) { on_deep_link_opened(app, event); });
}

}  // namespace tessaro::window_behavior
