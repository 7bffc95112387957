// Update reports: one small JSON POST per update stage to "{apiBase}/app/update/report"; never disturbs
// the caller (a failed send is a DEBUG record, the answer is dropped unread).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::updater {

struct UpdateReport {
  std::string device_id;
  std::string edition;
  std::optional<std::string> error;
  std::optional<std::string> from_version;
  std::string install_method;  // "fresh" or "upgrade"
  bool ok = false;
  std::string stage;  // "launch", "check", "download", "verify", "install"
  std::string target_version;
};

// The nine keys in byte order of their names, compact.
std::string report_body(const UpdateReport& report);

rt::Task<void> report_update_event(net::HttpClient& client, const std::string& api_base, const UpdateReport& report);

}  // namespace tessaro::updater
