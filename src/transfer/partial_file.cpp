#include "transfer/partial_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessaro::transfer {
namespace {

// A record is a few hundred bytes; anything bigger is not one of ours.
constexpr std::size_t kMaxRecord = 8192;
// Written pages are handed to the disk in steps of this size while the download runs, so that the sync
// before the final rename does not have to write the whole file at once.
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;

AppError errno_error(std::string_view what) {
  return AppError::io(std::error_code(errno, std::system_category()), what);
}

// Which file a record belongs to: a file that replaced ours under the same name, even one that got our
// old inode number, has another birth time (where the file system keeps one).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> born_ns;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(int fd) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.device = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  stamp.inode = stx.stx_ino;
  if (stx.stx_mask & STATX_BTIME)
    stamp.born_ns = static_cast<std::int64_t>(stx.stx_btime.tv_sec) * 1'000'000'000 + stx.stx_btime.tv_nsec;
  return stamp;
}

std::string parent_of(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.native();
}

// The folder's entry changes (a created, renamed or removed file) reach the disk.
void sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::optional<std::string> read_small_file(const std::string& path) {
  // NOTE: O_NONBLOCK: a pipe put in the record's place must not hang the download.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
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

struct Record {
  ObjectIdentity identity;
  FileStamp stamp;
};

std::optional<Record> parse_record(const std::string& text) {
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  Record record;
  auto text_of = [&](const char* key, std::optional<std::string>& out) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number_of = [&](const char* key) -> std::optional<std::uint64_t> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  auto& identity = record.identity;
  if (!text_of("etag", identity.etag) || !text_of("lastModified", identity.last_modified)) return std::nullopt;
  if (auto it = json.find("total"); it != json.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) return std::nullopt;
    identity.total = it->get<std::uint64_t>();
  }
  if (!identity.validator()) return std::nullopt;
  // NOTE: a record that does not name its file (an older version's) vouches for nothing.
  auto device = number_of("device");
  auto inode = number_of("inode");
  if (!device || !inode) return std::nullopt;
  record.stamp.device = *device;
  record.stamp.inode = *inode;
  if (auto it = json.find("bornNs"); it != json.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    record.stamp.born_ns = it->get<std::int64_t>();
  }
  return record;
}

std::string record_text(const ObjectIdentity& identity, const FileStamp& stamp) {
  auto or_null = [](const auto& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json;
  json["etag"] = or_null(identity.etag);
  json["lastModified"] = or_null(identity.last_modified);
  json["total"] = or_null(identity.total);
  json["device"] = stamp.device;
  json["inode"] = stamp.inode;
  json["bornNs"] = or_null(stamp.born_ns);
  return json.dump();
}

std::optional<std::string> side_name(const std::string& name, std::string_view suffix) {
  if (name.empty() || name.size() + suffix.size() > NAME_MAX) return std::nullopt;
  return name + std::string(suffix);
}

enum class Existing { Ours, NotOurs, Busy, Gone };

// Looks at a "<dest>.part" that is already there without changing it. Ours: `fd` holds it, locked.
Existing examine_existing(const std::string& path, const std::optional<std::string>& record_path, int& fd) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT ? Existing::Gone : Existing::NotOurs;
  // Only a regular file can be ours; anything else is not even opened.
  if (!S_ISREG(named.st_mode)) return Existing::NotOurs;
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Existing::Gone : Existing::NotOurs;
  auto drop = [&fd](Existing verdict) {
    ::close(std::exchange(fd, -1));
    return verdict;
  };
  // NOTE: the lock is tried before the record is read: a download that just created the file holds it
  // before it has a record.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return drop(errno == EWOULDBLOCK ? Existing::Busy : Existing::NotOurs);
  // NOTE: a download that just finished may have renamed the file we opened to its destination between
  // our open and our lock; that file must not be written again.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino)
    return drop(Existing::Gone);
  auto text = record_path ? read_small_file(*record_path) : std::nullopt;
  auto record = text ? parse_record(*text) : std::nullopt;
  auto stamp = stamp_of(fd);
  if (record && stamp && *stamp == record->stamp) return Existing::Ours;
  return drop(Existing::NotOurs);
}

// A fresh file of the program's own in `folder`, created exclusively.
Result<std::pair<int, std::string>> create_beside(const std::string& folder) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return errno_error("random name");
    std::string name = ".tessaro-";
    for (unsigned char byte : random) name += fmt::format("{:02x}", byte);
    name += ".part";
    std::string path = folder + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return std::pair(fd, path);
    if (errno != EEXIST) return errno_error("create partial file");
  }
  return AppError::io("no free name for a partial file");
}

}  // namespace

std::optional<std::string> partial_name_for(const std::string& name) { return side_name(name, ".part"); }
std::optional<std::string> record_name_for(const std::string& name) { return side_name(name, ".part.meta"); }

Result<PartialFile> PartialFile::open_locked(const std::string& dest) {
  const std::string folder = parent_of(dest);
  const std::string name = std::filesystem::path(dest).filename().native();
  auto partial_name = partial_name_for(name);
  auto record_name = record_name_for(name);
  std::optional<std::string> record_path;
  if (record_name) record_path = folder + "/" + *record_name;

  if (partial_name) {
    const std::string path = folder + "/" + *partial_name;
    for (int attempt = 0; attempt < 3; ++attempt) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) {
        // Created now: ours. A record already beside it is not (it cannot name this new file) and stays.
        struct stat st {};
        std::optional<std::string> records = record_path;
        if (records && ::lstat(records->c_str(), &st) == 0) records.reset();
        PartialFile file(fd, path, std::move(records));
        // NOTE: waits: another download may hold the new file only for the moment it takes to see that
        // it has no record.
        if (::flock(fd, LOCK_EX) != 0) return errno_error("lock partial file");
        return file;
      }
      if (errno != EEXIST) return errno_error("create partial file");
      int existing = -1;
      switch (examine_existing(path, record_path, existing)) {
        case Existing::Ours: {
          PartialFile file(existing, path, record_path);
          file.record_ = parse_record(*read_small_file(*record_path))->identity;
          return file;
        }
        case Existing::Busy: return AppError::other(kDestinationBusy);
        case Existing::Gone: continue;
        case Existing::NotOurs: break;
      }
      break;
    }
  }
  // Someone else's file holds the name (or the name does not fit): download beside it.
  auto beside = create_beside(folder);
  if (!beside) return beside.release_error();
  auto [fd, path] = beside.release_value();
  PartialFile file(fd, path, std::nullopt);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno_error("lock partial file");
  return file;
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      record_path_(std::move(other.record_path_)),
      record_(std::move(other.record_)),
      written_back_(other.written_back_) {}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t PartialFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Status PartialFile::start_over(const std::optional<ObjectIdentity>& identity) {
  if (record_) {
    ::unlink(record_path_->c_str());
    record_.reset();
  }
  if (::ftruncate(fd_, 0) != 0) return errno_error("truncate partial file");
  written_back_ = 0;
  if (!identity || !identity->validator() || !record_path_) return {};
  // NOTE: the emptied file must be on disk before a record that vouches for it: after a crash, a new record
  // beside the old bytes would continue them as if they were the new object's.
  if (::fsync(fd_) != 0) return errno_error("sync partial file");
  return write_record(*identity);
}

Status PartialFile::write_record(const ObjectIdentity& identity) {
  auto stamp = stamp_of(fd_);
  if (!stamp) return {};
  // NOTE: created exclusively and never renamed into place: a record cut short by a crash does not parse,
  // so its partial file is then left alone rather than continued. Any failure here only costs the resume.
  int fd = ::open(record_path_->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    record_path_.reset();  // not ours to replace, or no room for the name
    return {};
  }
  const std::string text = record_text(identity, *stamp);
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(record_path_->c_str());
    record_path_.reset();
    return {};
  }
  sync_folder(parent_of(path_));
  record_ = identity;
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
  if (offset < written_back_) written_back_ = 0;
  if (offset - written_back_ >= kWriteBackStep) {
    // Starts the write-out without waiting for it; failures show up at the sync before the rename.
    ::sync_file_range(fd_, static_cast<off_t>(written_back_), static_cast<off_t>(offset - written_back_),
                      SYNC_FILE_RANGE_WRITE);
    written_back_ = offset;
  }
  return {};
}

void PartialFile::remove() {
  if (record_) ::unlink(record_path_->c_str());
  record_.reset();
  ::unlink(path_.c_str());
}

Status PartialFile::move_into_place(const std::string& dest) {
  if (::fdatasync(fd_) != 0) return errno_error("sync partial file");
  // NOTE: the record goes first: a crash between the two leaves a partial file without a record, which is
  // left alone afterwards, never a record that vouches for the finished file's old name.
  if (record_) ::unlink(record_path_->c_str());
  record_.reset();
  if (::rename(path_.c_str(), dest.c_str()) != 0) return errno_error("rename partial file");
  sync_folder(parent_of(dest));
  return {};
}

}  // namespace tessaro::transfer
