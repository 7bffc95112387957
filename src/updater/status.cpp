/*
 * Turns updater status records into JSON, stores them in the shared AppState and pushes them to
 * the page. The two failure helpers only build a "failed" record and pass it to
 * set_updater_status, so storing and emitting happen in one place. Raw error text is reduced
 * separately to one of a few fixed user messages, which callers put into the record.
 */
#include "updater/status.hpp"

#include <glib.h>

#include "log/log.hpp"

namespace tessaro::updater {

nlohmann::ordered_json to_json(const UpdaterStatus& s) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["phase"] = s.phase;
  j["version"] = optional_text(s.version);
  j["mandatory"] = s.mandatory;
  j["progress"] = s.progress ? nlohmann::ordered_json(*s.progress) : nlohmann::ordered_json(nullptr);
  j["error"] = optional_text(s.error);
  j["fallbackUrl"] = optional_text(s.fallback_url);
  return j;
}

void set_updater_status(AppState& state, const StatusEmitter& emit, UpdaterStatus status) {
  // The payload is built before the record is moved into the state; afterwards status no longer
  // holds its texts.
  auto payload = to_json(status);
  state.updater_status.set(std::move(status));
  // Without an emitter the record is still stored, so snapshots stay current.
  if (!emit) return;
  auto sent = emit(payload);
  if (!sent.ok()) log::warn(log::target::updater, "更新状态事件发送失败", {{"error", sent.error().text()}});
}

UpdaterStatus updater_status_snapshot(const AppState& state) { return state.updater_status.get(); }

void mark_failed(AppState& state, const StatusEmitter& emit, std::string fallback_url,
                 std::optional<std::string> version, std::string error) {
  set_updater_status(state, emit,
                     {.phase = "failed",
                      .version = std::move(version),
                      .mandatory = false,
                      .progress = std::nullopt,
                      .error = std::move(error),
                      .fallback_url = std::move(fallback_url)});
}

void mark_install_failed(AppState& state, const StatusEmitter& emit, std::string version, bool mandatory,
                         std::string fallback_url, std::string error) {
  set_updater_status(state, emit,
                     {.phase = "failed",
                      .version = std::move(version),
                      .mandatory = mandatory,
                      .progress = std::nullopt,
                      .error = std::move(error),
                      .fallback_url = std::move(fallback_url)});
}

std::string classify_update_error(std::string_view raw) {
  // Full Unicode lower-casing (e.g. the Kelvin sign becomes 'k'), then plain substring tests in order.
  gchar* lowered = g_utf8_strdown(raw.data(), static_cast<gssize>(raw.size()));
  std::string text = lowered ? lowered : std::string(raw);
  g_free(lowered);
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (text.find(w) != std::string::npos) return true;
    return false;
  };
  // The first match wins, so the order matters: "connect: operation timed out" also contains
  // "connect" but is reported as a timeout.
  if (has({"signature"})) return "更新包校验失败";
  if (has({"timed out", "timeout"})) return "网络超时";
  if (has({"error sending request", "dns", "connect"})) return "网络连接失败";
  if (has({"status"})) return "更新服务暂时不可用";
  return "未知错误";
}

}  // namespace tessaro::updater
