/*
 * Opens a local file by walking its path one name at a time, resolving each name below the
 * descriptor of the folder before it, and tells states of a file apart by a text built from its
 * metadata. snapshot_source hashes the open file between two such looks and returns the text;
 * open_source_as takes it back later and accepts the file only if a fresh descriptor still yields
 * it. After the open the work goes on through the descriptor, so a rename of the path cannot swap
 * the file in between.
 */
#include "transfer/upload_source.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "hasher/sha256_file.hpp"

namespace tessaro::transfer {
namespace {

AppError errno_error(std::string_view what) {
  return AppError::io(std::error_code(errno, std::system_category()), what);
}

AppError link_refused(const std::string& path) {
  return AppError::other(fmt::format("{}:所选文件或其所在文件夹已被替换为链接，未读取：{}", kSourceLink, path));
}

AppError not_a_file(const std::string& path) {
  return AppError::other(fmt::format("{}:不是文件：{}", kSourceNotFile, path));
}

// After a failed no-follow open of `name` in `dir`: a link there is refused as such.
AppError open_failure(int dir, const std::string& name, const std::string& path, std::string_view what) {
  // The look below may overwrite errno, and the failed open is what must be reported.
  int saved = errno;
  struct stat st {};
  // The errno of the open cannot settle this: a link in a folder's place fails with ENOTDIR, just
  // as a plain file there does.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return link_refused(path);
  errno = saved;
  return errno_error(what);
}

}  // namespace

std::string source_identity(const struct stat& st) {
  // Nanoseconds are padded to nine digits: 12 s and 5 ns read 12.000000005. Identities are
  // compared as whole texts, so a change of this format makes every earlier one count as changed.
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                     static_cast<std::int64_t>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were only overwritten.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<SourceFile> open_source(const std::string& path) {
  if (path.empty()) return not_a_file(path);
  // The folders on the way: each opened below the one before, none of them a link.
  SourceFile dir(path.front() == '/' ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                     : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) return errno_error("open folder");
  // In "/a//b/" the first round opens "a"; the second skips both slashes, takes "b", finds only a
  // separator after it and leaves the loop with that name unopened.
  std::size_t at = 0;
  std::string name;
  for (;;) {
    while (at < path.size() && path[at] == '/') ++at;
    auto end = path.find('/', at);
    name = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The last name (nothing but separators after it) is the file itself.
    auto rest = end == std::string::npos ? std::string::npos : path.find_first_not_of('/', end);
    if (rest == std::string::npos) break;
    int next = ::openat(dir.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return open_failure(dir.fd(), name, path, "open folder");
    SourceFile folder(next);
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0) return errno_error("folder metadata");
    if (S_ISLNK(st.st_mode)) return link_refused(path);
    if (!S_ISDIR(st.st_mode)) return not_a_file(path);
    dir = std::move(folder);
    at = end;
  }
  // "/" leaves the name empty; "." and ".." are accepted on the way but cannot name a file.
  if (name.empty() || name == "." || name == "..") return not_a_file(path);
  // NOTE: O_NONBLOCK: a pipe without writer in the file's place must not hang the open.
  SourceFile file(::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.fd() < 0) return open_failure(dir.fd(), name, path, "open");
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return errno_error("metadata");
  // A folder or a pipe can be opened read-only without an error, so the type is asked of the
  // descriptor.
  if (!S_ISREG(st.st_mode)) return not_a_file(path);
  return file;
}

Result<std::string> identity_of(const SourceFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return errno_error("metadata");
  return source_identity(st);
}

AppError source_changed_error(const std::string& path) {
  return AppError::other(fmt::format("{}:本地文件已变化：{}", kSourceChanged, path));
}

Result<SourceFile> open_source_as(const std::string& path, std::string_view identity) {
  auto file = TRY(open_source(path));
  auto now = TRY(identity_of(file));
  if (now != identity) return source_changed_error(path);
  return file;
}

Result<SourceSnapshot> snapshot_source(const std::string& path, const std::function<bool()>& cancelled) {
  auto file = TRY(open_source(path));
  struct stat before {};
  if (::fstat(file.fd(), &before) != 0) return errno_error("metadata");
  auto digest = TRY(hasher::sha256_fd(file.fd(), cancelled));
  auto after = TRY(identity_of(file));
  auto identity = source_identity(before);
  if (after != identity) return source_changed_error(path);
  return SourceSnapshot{std::move(digest), static_cast<std::uint64_t>(before.st_size), std::move(identity)};
}

}  // namespace tessaro::transfer
