// A local file taken for upload: opened without following any link, and described from the open
// descriptor, so that what is hashed, declared and sent is one and the same file, the one the user chose.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "error/result.hpp"

namespace tessaro::transfer {

// Rejection texts, a code and a colon before the words the user reads.
// The path (or one of its folders) is a symbolic link now: nothing behind it is read.
inline constexpr std::string_view kSourceLink = "UPLOAD_SOURCE_LINK";
// The path holds something else than a regular file now (a folder, a pipe, a device).
inline constexpr std::string_view kSourceNotFile = "UPLOAD_SOURCE_NOT_FILE";
// The file is no longer the one that was hashed (replaced, written to, grown or shrunk).
inline constexpr std::string_view kSourceChanged = "UPLOAD_SOURCE_CHANGED";

// What tells one state of a file from another: device, inode, size, modification and change times, as
// "dev:ino:size:mtime_s.mtime_ns:ctime_s.ctime_ns". Equal texts: the same file, untouched in between.
std::string source_identity(const struct stat& st);

// An open descriptor of a regular file, closed with the object.
class SourceFile {
 public:
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(SourceFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Blocking: opens `path` one component at a time from the root (or from the working folder for a relative
// path), following no symbolic link, neither at a folder nor at the file, and never waiting on the open (a
// pipe). Rejections: kSourceLink, kSourceNotFile (each "{code}:{text}：{path}"), Io errors.
Result<SourceFile> open_source(const std::string& path);

// Blocking: open_source, then the file must still be the one described by `identity` (source_identity of
// an earlier look); otherwise "UPLOAD_SOURCE_CHANGED:…". Nothing is read.
Result<SourceFile> open_source_as(const std::string& path, std::string_view identity);

// Blocking: the identity of an open descriptor.
Result<std::string> identity_of(const SourceFile& file);

// A file as it is at its turn: its digest, size and identity, all from one open descriptor.
struct SourceSnapshot {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  std::string identity;
};

// Blocking: open_source, then the digest of the file's bytes. A file written to while it is hashed is
// refused as changed ("UPLOAD_SOURCE_CHANGED:…"); `cancelled` as for hasher::sha256_fd.
Result<SourceSnapshot> snapshot_source(const std::string& path, const std::function<bool()>& cancelled);

// The rejection for a file that is no longer the one that was hashed.
AppError source_changed_error(const std::string& path);

}  // namespace tessaro::transfer
