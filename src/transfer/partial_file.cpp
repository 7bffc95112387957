#include "transfer/partial_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

namespace tessaro::transfer {
namespace {

// A record is a few hundred bytes; anything bigger is not one of ours.
constexpr std::size_t kMaxRecord = 8192;

AppError errno_error(std::string_view what) {
  return AppError::io(std::error_code(errno, std::system_category()), what);
}

int nofollow(bool follow_links) { return follow_links ? 0 : O_NOFOLLOW; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::optional<std::string> read_small_file(const std::string& path, bool follow_links) {
  // NOTE: O_NONBLOCK: a pipe put in the record's place must not hang the download.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | nofollow(follow_links));
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxRecord) {
    text.resize(kMaxRecord + 1);
    std::size_t filled = 0;
    for (;;) {
      ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
      if (filled == text.size()) break;
    }
    text.resize(filled);
  }
  ::close(fd);
  if (text.empty() || text.size() > kMaxRecord) return std::nullopt;
  return text;
}

std::optional<ObjectIdentity> parse_record(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  ObjectIdentity identity;
  auto text_of = [&](const char* key, std::optional<std::string>& out) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_of("etag", identity.etag) || !text_of("lastModified", identity.last_modified)) return std::nullopt;
  if (auto it = json.find("total"); it != json.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    identity.total = it->get<std::uint64_t>();
  }
  if (!identity.validator()) return std::nullopt;
  return identity;
}

std::string record_text(const ObjectIdentity& identity) {
  nlohmann::ordered_json json;
  json["etag"] = identity.etag ? nlohmann::ordered_json(*identity.etag) : nlohmann::ordered_json(nullptr);
  json["lastModified"] =
      identity.last_modified ? nlohmann::ordered_json(*identity.last_modified) : nlohmann::ordered_json(nullptr);
  json["total"] = identity.total ? nlohmann::ordered_json(*identity.total) : nlohmann::ordered_json(nullptr);
  return json.dump();
}

}  // namespace

Result<PartialFile> PartialFile::open_locked(const std::string& dest, bool follow_links) {
  const std::string path = dest + ".part";
  // NOTE: a download that just finished may rename the file we opened to its destination between our open
  // and our lock. Holding the lock on a file no longer named "<dest>.part" would write into that finished
  // file, so the name is checked after locking and the open tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | nofollow(follow_links), 0666);
    if (fd < 0) return errno_error("open partial file");
    PartialFile file(fd, path, follow_links);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return AppError::other(kDestinationBusy);
      return errno_error("lock partial file");
    }
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0) return errno_error("partial file metadata");
    if (!S_ISREG(opened.st_mode)) return AppError::io("partial file is not a regular file");
    int rc = follow_links ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
    if (rc == 0 && same_file(opened, named)) return file;
  }
  return AppError::other(kDestinationBusy);
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), follow_links_(other.follow_links_) {}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t PartialFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::optional<ObjectIdentity> PartialFile::record() const {
  auto text = read_small_file(record_path(), follow_links_);
  if (!text) return std::nullopt;
  return parse_record(*text);
}

Status PartialFile::start_over(const std::optional<ObjectIdentity>& identity) {
  ::unlink(record_path().c_str());
  if (::ftruncate(fd_, 0) != 0) return errno_error("truncate partial file");
  if (!identity || !identity->validator()) return {};
  // NOTE: the emptied file must be on disk before a record that vouches for it: after a crash, a new record
  // beside the old bytes would continue them as if they were the new object's.
  if (::fsync(fd_) != 0) return errno_error("sync partial file");
  const std::string record = record_path();
  const std::string temporary = record + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_error("create partial record");
  const std::string text = record_text(*identity);
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = errno_error("write partial record");
      ::close(fd);
      ::unlink(temporary.c_str());
      return error;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(temporary.c_str(), record.c_str()) != 0) {
    auto error = errno_error("place partial record");
    ::unlink(temporary.c_str());
    return error;
  }
  return {};
}

Status PartialFile::write_at(std::uint64_t offset, const std::vector<std::string>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& piece : pieces)
    if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::pwritev(fd_, iov.data() + first, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write partial file");
    }
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

void PartialFile::remove() {
  ::unlink(record_path().c_str());
  ::unlink(path_.c_str());
}

Status PartialFile::move_into_place(const std::string& dest) {
  // NOTE: the record goes first: a crash between the two leaves a partial file without a record, which the
  // next download treats as stale, never a record that vouches for the finished file's old name.
  ::unlink(record_path().c_str());
  if (::rename(path_.c_str(), dest.c_str()) != 0) return errno_error("rename partial file");
  return {};
}

}  // namespace tessaro::transfer
