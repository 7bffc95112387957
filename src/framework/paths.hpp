// Per-user folders of the app, named after its identifier (XDG base directories). The one place the program
// looks them up. A variable that is unset, empty or relative is ignored, as the XDG rules say.
// NOTE: GLib's g_get_user_data_dir() and friends are not used: they take relative values as they stand and
// keep the first answer for the life of the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/error.hpp"

namespace tessaro::framework {

// $XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>.
FwResult<std::filesystem::path> data_dir_for(std::string_view identifier);
// $XDG_CACHE_HOME/<identifier>, default ~/.cache/<identifier>.
FwResult<std::filesystem::path> cache_dir_for(std::string_view identifier);
// $XDG_RUNTIME_DIR/<identifier>, or nothing when that variable is not set (it has no default).
std::optional<std::filesystem::path> runtime_dir_for(std::string_view identifier);
// Creates the folder and missing parents; the folder itself ends up 0700 (it may hold tokens). An existing
// folder of another user is refused, the error naming it.
FwStatus ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tessaro::framework
