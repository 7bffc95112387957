// Per-user folders of the app, named after its identifier (XDG base directories).
#pragma once

#include <filesystem>
#include <string_view>

#include "framework/error.hpp"

namespace tessaro::framework {

// $XDG_DATA_HOME/<identifier>, default ~/.local/share/<identifier>.
FwResult<std::filesystem::path> data_dir_for(std::string_view identifier);
// $XDG_CACHE_HOME/<identifier>, default ~/.cache/<identifier>.
FwResult<std::filesystem::path> cache_dir_for(std::string_view identifier);
// Creates the folder and missing parents; the folder itself ends up 0700 (it may hold tokens).
FwStatus ensure_private_dir(const std::filesystem::path& dir);

}  // namespace tessaro::framework
