#include "hasher/sha256_file.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace tessaro::hasher {
namespace {

constexpr std::size_t kReadBuffer = 1 << 20;

AppError errno_error(std::string_view what) {
  return AppError::io(std::error_code(errno, std::system_category()), what);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> sha256_file(const std::string& path, const std::function<bool()>& cancelled) {
  // NOTE: O_NONBLOCK: opening a pipe without writer (or a device) must not hang a pool thread where no
  // cancel reaches it. Only a regular file is hashed; for one, the flag changes nothing.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) return errno_error("open");
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return errno_error("metadata");
  if (!S_ISREG(st.st_mode)) return AppError::io("not a regular file");
  return sha256_fd(file.fd, cancelled);
}

Result<std::string> sha256_fd(int fd, const std::function<bool()>& cancelled) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return AppError::io("sha256 init failed");
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadBuffer]);

  // NOTE: positioned reads from the start: the descriptor's own offset is left alone.
  off_t offset = 0;
  for (;;) {
    if (cancelled()) return AppError::other("上传已取消");
    // NOTE: one read per turn, not retried: an interrupted read is an error like any other.
    ssize_t n = ::pread(fd, buffer.get(), kReadBuffer, offset);
    if (n < 0) return errno_error("read");
    if (n == 0) break;
    offset += n;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1)
      return AppError::io("sha256 update failed");
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return AppError::io("sha256 final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace tessaro::hasher
