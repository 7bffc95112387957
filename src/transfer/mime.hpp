// The program's one MIME table, keyed by file-name extension, and the path-name helpers it shares with the
// scans: last component and extension as the front end expects them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessaro::transfer {

// The path's last component: separators repeated or trailing and "." components do not count; none for
// "", "/", "." or a path ending in "..". Bytes are returned as they are (no UTF-8 check).
std::optional<std::string_view> last_component(std::string_view path);

// The extension of a name: the text after its last dot; none when the name has no dot, its only dot is its
// first character (".gz") or the name is ".."; empty for a name ending in a dot.
std::optional<std::string_view> extension_of(std::string_view name);

// The MIME type for a path's extension (ASCII case-insensitive), or none.
std::optional<std::string> mime_type_for_path(std::string_view path);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tessaro::transfer
