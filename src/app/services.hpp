// What the program keeps beside AppState for its commands: the updater and the private temporary folder.
#pragma once

#include <filesystem>
#include <memory>

#include "transfer/preview_folder.hpp"

namespace tessaro::updater {
class Updater;
}

namespace tessaro::app {

struct Services {
  std::shared_ptr<updater::Updater> updater;
  // Per-user private (0700) temporary folder; previews live in its "tessaro-preview".
  std::filesystem::path temp_root;
  // Held for the whole run: a later start leaves this run's preview copies alone.
  transfer::PreviewFolderClaim preview_claim;
};

}  // namespace tessaro::app
