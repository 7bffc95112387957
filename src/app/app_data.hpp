// The app's private folders and the installation id: the first steps of the setup hook.
#pragma once

#include <filesystem>
#include <string>

#include "error/result.hpp"
#include "storage/local_index.hpp"

namespace tessaro::app {

// Creates the folder and its missing parents (framework::ensure_private_dir); the folder itself is made
// private (0700): it holds the database and the web view's storage with the user's tokens. A non-folder in
// its place fails as an Io error.
Status create_private_dir(const std::filesystem::path& dir);

// A random version-4 UUID, lower-case, hyphenated (36 characters).
std::string new_uuid_v4();

// The stored device_id (used as stored, whatever its form) or a new UUID, stored on first use.
Result<std::string> ensure_device_id(LocalIndex& index);

}  // namespace tessaro::app
