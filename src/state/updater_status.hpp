// UpdaterStatus: what the front end's updater view shows; payload of "updater-state" and of update_state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessaro::updater {

struct UpdaterStatus {
  // "idle", "checking", "noUpdate", "downloading", "readyToInstall", "installing", "failed", "fallback"
  std::string phase = "idle";
  std::optional<std::string> version;
  bool mandatory = false;
  std::optional<std::uint32_t> progress;  // whole percent while downloading
  std::optional<std::string> error;
  std::optional<std::string> fallback_url;  // JSON key "fallbackUrl"
};

// A verified package waiting to be installed (defined by the updater module).
struct PendingUpdate;

}  // namespace tessaro::updater
