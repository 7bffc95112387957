/*
 * Builds the JSON body of an update report and posts it, waiting ten seconds at most. A timeout or
 * failed request ends in a debug record and the task yields no value, so the caller can wait for
 * the end but does not learn the outcome.
 */
#include "updater/report.hpp"

#include <chrono>
#include <variant>

#include "log/log.hpp"
#include "updater/facility.hpp"

namespace tessaro::updater {

std::string report_body(const UpdateReport& r) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so a new key must be assigned at its sorted place. Absent
  // optional texts are written as null, not left out.
  nlohmann::ordered_json j;
  j["deviceId"] = r.device_id;
  j["edition"] = r.edition;
  j["error"] = optional_text(r.error);
  j["fromVersion"] = optional_text(r.from_version);
  j["installMethod"] = r.install_method;
  j["ok"] = r.ok;
  j["platform"] = kPlatform;
  j["stage"] = r.stage;
  j["targetVersion"] = r.target_version;
  return j.dump();
}

rt::Task<void> report_update_event(net::HttpClient& client, const std::string& api_base, const UpdateReport& report) {
  using namespace std::chrono_literals;
  net::Request request{.method = "POST", .url = api_base + "/app/update/report", .body = report_body(report)};
  request.headers.set("Content-Type", "application/json");
  // NOTE: callers hold update_lock while they wait; a report never needs more than a few seconds.
  auto raced = co_await (client.open(std::move(request)) || rt::sleep(10s));
  // Index 1 means the sleep finished before the request.
  if (raced.index() == 1) {
    log::debug(log::target::updater, "更新遥测上报失败", {{"err", "update report timed out"}});
    co_return;
  }
  auto& response = std::get<0>(raced);
  if (!response.ok()) log::debug(log::target::updater, "更新遥测上报失败", {{"err", response.error().display()}});
}

}  // namespace tessaro::updater
