// Activations from outside that only bring the window forward: a second start of the program and an
// opened deep link. Neither passes anything on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::framework {
class AppHandle;
struct Event;
}  // namespace tessaro::framework

namespace tessaro::window_behavior {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// focus_main_window; a failure is a WARN "单实例二次启动聚焦主窗口失败". The arguments and folder are not used;
// the startup id ("" for none) only helps the window manager accept the activation. Any thread.
void on_second_instance(const framework::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& startup_id = {});

// Subscribes on_deep_link_opened to "deep-link://new-url" from any source, for the life of the process.
void listen_deep_links(const framework::AppHandle& app);

// A payload that is a JSON array of absolute URLs (an empty one too) brings the window forward (a failure
// is a WARN "深链投递聚焦主窗口失败"); any other payload is dropped without a record.
void on_deep_link_opened(const framework::AppHandle& app, const framework::Event& event);

// The payload rule: a JSON array of strings, each an absolute URL, with JSON whitespace around the array
// and its elements and nothing else.
bool is_deep_link_payload(std::string_view payload_json);

}  // namespace tessaro::window_behavior
