#include "transfer/local_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessaro::transfer {
namespace {

AppError errno_error(std::string_view what) {
  return AppError::io(std::error_code(errno, std::system_category()), what);
}

constexpr const char* kTooLarge = "PREVIEW_SOURCE_TOO_LARGE";

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> read_file_capped(const std::string& path, std::uint64_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error("metadata");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return AppError::other(kTooLarge);
  if (!S_ISREG(st.st_mode)) return AppError::io("not a regular file");

  // NOTE: O_NONBLOCK keeps the open from waiting for a writer should the path have become a pipe since the
  // check; the type is checked again on the open descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno_error("open");
  FdCloser closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return errno_error("metadata");
  if (!S_ISREG(opened.st_mode)) return AppError::io("not a regular file");
  if (static_cast<std::uint64_t>(opened.st_size) > max_bytes) return AppError::other(kTooLarge);

  // Read whatever the file holds now, but never more than one byte past the limit. One spare byte lets the
  // read that finds the end of a file of the claimed size land in the same buffer.
  const std::uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  std::string bytes;
  std::uint64_t filled = 0;
  try {
    auto claimed = static_cast<std::uint64_t>(opened.st_size);
    bytes.resize(static_cast<std::size_t>(std::min(claimed + 1, cap)));
    for (;;) {
      if (filled == bytes.size()) {
        if (filled >= cap) break;
        // The file is longer than it claimed: make room for more, up to the cap.
        bytes.resize(
            static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(filled * 2, 65536))));
      }
      ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_error("read");
      }
      if (n == 0) break;
      filled += static_cast<std::uint64_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return AppError::io("out of memory");
  }
  if (filled > max_bytes) return AppError::other(kTooLarge);
  bytes.resize(static_cast<std::size_t>(filled));
  return bytes;
}

}  // namespace tessaro::transfer
