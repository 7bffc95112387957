// Whole-file reads for previews, bounded by a caller's limit.
#pragma once

#include <cstdint>
#include <string>

#include "error/result.hpp"

namespace tessaro::transfer {

// Blocking: the whole content of a regular file (symbolic links followed) of at most `max_bytes` bytes.
// A file whose size is above the limit, or that turns out longer while it is read, fails with
// "PREVIEW_SOURCE_TOO_LARGE"; at most max_bytes + 1 bytes are ever read. Anything but a regular file (a
// folder, a pipe, a device) is an Io error, and a pipe without writer never blocks the call.
Result<std::string> read_file_capped(const std::string& path, std::uint64_t max_bytes);

}  // namespace tessaro::transfer
