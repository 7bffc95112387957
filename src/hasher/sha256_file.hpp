// SHA-256 of a local file, streamed through one 1 MiB buffer, stoppable between reads.
#pragma once

#include <functional>
#include <string>

#include "error/result.hpp"

namespace tessaro::hasher {

// Blocking: the digest of the file's bytes as 64 lower-case hexadecimal digits. `cancelled` is asked
// before every read (the one that finds the end of the file included); true stops the job with "上传已取消".
// Open and read failures, an interrupted read included, are Io errors, and so is anything but a regular
// file (a folder, a pipe, a socket, a device), refused without waiting on the open.
Result<std::string> sha256_file(const std::string& path, const std::function<bool()>& cancelled);

// Blocking: the same for an open regular file's descriptor, read from its start to its end (its offset is
// left as it was).
Result<std::string> sha256_fd(int fd, const std::function<bool()>& cancelled);

}  // namespace tessaro::hasher
