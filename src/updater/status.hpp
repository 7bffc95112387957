// The updater's status record: store-and-emit, snapshots, the failed records and the user texts of errors.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "state/app_state.hpp"
#include "state/updater_status.hpp"

namespace tessaro::updater {

// Sends "updater-state" with the payload to the page; a failure comes back as an error to log.
using StatusEmitter = std::function<Status(const nlohmann::ordered_json& payload)>;

// {"phase","version","mandatory","progress","error","fallbackUrl"}, compact, in that order.
nlohmann::ordered_json to_json(const UpdaterStatus& status);

// Stores the record, then emits it (also when unchanged). A failed emit is logged at WARN.
void set_updater_status(AppState& state, const StatusEmitter& emit, UpdaterStatus status);
UpdaterStatus updater_status_snapshot(const AppState& state);

void mark_failed(AppState& state, const StatusEmitter& emit, std::string fallback_url,
                 std::optional<std::string> version, std::string error);
void mark_install_failed(AppState& state, const StatusEmitter& emit, std::string version, bool mandatory,
                         std::string fallback_url, std::string error);

// One of "更新包校验失败", "网络超时", "网络连接失败", "更新服务暂时不可用", "未知错误", by the words of the raw text.
std::string classify_update_error(std::string_view raw);

}  // namespace tessaro::updater
