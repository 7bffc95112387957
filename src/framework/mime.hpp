// Content types of served files, by extension (case-insensitive).
#pragma once

#include "framework/internal_only.hpp"

#include <string_view>

namespace tessaro::framework {

// "application/octet-stream" for an unknown extension.
std::string_view mime_for_path(std::string_view path);
bool is_html_mime(std::string_view mime);
bool is_script_mime(std::string_view mime);
// Video and audio types: the only embedded assets the loopback media route serves.
bool is_media_mime(std::string_view mime);

}  // namespace tessaro::framework
