#include "transfer/partial_file.hpp"

#include <dirent.h>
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
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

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

// Reads a whole record-sized file through `fd`; none when it is no regular file or too big to be a record.
std::optional<std::string> read_small(int fd) {
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxRecord) {
    text.resize(kMaxRecord + 1);
    std::size_t filled = 0;
    for (;;) {
      ssize_t n = ::pread(fd, text.data() + filled, text.size() - filled, static_cast<off_t>(filled));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
      if (filled == text.size()) break;
    }
    text.resize(filled);
  }
  if (text.empty() || text.size() > kMaxRecord) return std::nullopt;
  return text;
}

struct Record {
  ObjectIdentity identity;
  FileStamp stamp;
};

// A record of ours: it names its file. Without a validator it only says that the file is the program's.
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
  // NOTE: a record that does not name its file (an older version's) vouches for nothing and is not ours.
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

// The record at `path` when it is one of ours, with the descriptor it was read through (to be closed).
std::optional<std::pair<int, Record>> open_record(const std::string& path) {
  // NOTE: O_NONBLOCK: a pipe put in the record's place must not hang the download.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  auto text = read_small(fd);
  auto record = text ? parse_record(*text) : std::nullopt;
  if (!record) {
    ::close(fd);
    return std::nullopt;
  }
  return std::pair(fd, std::move(*record));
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

// The program's own temporary names: ".tessaro-", 12 lower-case hex digits, then ".part" (a partial file
// beside another's) or ".meta" (a record being written).
constexpr std::string_view kOwnPrefix = ".tessaro-";
constexpr std::size_t kOwnHexDigits = 12;
constexpr std::string_view kOwnPartial = ".part";
constexpr std::string_view kOwnRecord = ".meta";

bool is_own_name(std::string_view name) {
  if (!name.starts_with(kOwnPrefix) || name.size() < kOwnPrefix.size() + kOwnHexDigits) return false;
  name.remove_prefix(kOwnPrefix.size());
  auto hex = name.substr(0, kOwnHexDigits);
  if (!std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) return false;
  name.remove_prefix(kOwnHexDigits);
  return name == kOwnPartial || name == kOwnRecord;
}

// Whether `path` still names the file open as `fd`.
bool name_leads_to(const std::string& path, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// The folders this process has already cleared of leftovers. A leftover is a file of ours that no download
// will remove: one of a process that ended without its clean-up, or one whose removal failed. So a folder is
// read once per run, not at every download into it (a folder's 10,000 downloads would read it 10,000 times),
// and again only after a sweep had to leave a file another process held or a removal of ours failed.
class SweptFolders {
 public:
  // NOTE: with its birth time: a folder made after another was removed may get the removed one's inode.
  // Where the file system keeps no birth time, a folder has no id and is read at every download.
  using Id = std::tuple<std::uint64_t, std::uint64_t, std::int64_t>;
  static std::optional<Id> id_of(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto stamp = stamp_of(fd);
    ::close(fd);
    if (!stamp || !stamp->born_ns) return std::nullopt;
    return Id{stamp->device, stamp->inode, *stamp->born_ns};
  }
  // What a sweep that starts now hands to `mark_swept` when it is done.
  static std::uint64_t failures_so_far() {
    std::lock_guard lock(mutex());
    return failures();
  }
  static bool contains(const Id& id) {
    std::lock_guard lock(mutex());
    return swept().contains(id);
  }
  // NOTE: a removal that failed while the sweep ran may have been in this very folder: the sweep then counts
  // for nothing.
  static void mark_swept(const Id& id, std::uint64_t failures_at_start) {
    std::lock_guard lock(mutex());
    if (failures() == failures_at_start) swept().insert(id);
  }
  static void forget(const std::string& folder) {
    auto id = id_of(folder);
    std::lock_guard lock(mutex());
    ++failures();
    if (id) swept().erase(*id);
  }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::set<Id>& swept() {
    static std::set<Id> instance;
    return instance;
  }
  static std::uint64_t& failures() {
    static std::uint64_t count = 0;
    return count;
  }
};

// Removes `path` only while it names the file open as `fd`; true when that file no longer has the name.
bool unlink_if_leads_to(const std::string& path, int fd) {
  if (!name_leads_to(path, fd)) return true;
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  // A file of the program's own that stays is a leftover: its folder is swept again at the next download.
  const std::filesystem::path named(path);
  if (is_own_name(named.filename().native())) SweptFolders::forget(parent_of(path));
  return false;
}

// Removes the program's own temporary files in `folder` that no running download holds: what a killed
// download left. A download of this process holds its names (and removes them, or marks the folder for the
// next sweep); one of another process holds the file's lock.
void remove_leftovers(const std::string& folder) {
  const auto id = SweptFolders::id_of(folder);
  if (id && SweptFolders::contains(*id)) return;
  const auto failures_at_start = SweptFolders::failures_so_far();
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir))
    if (is_own_name(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  bool all_gone = true;
  for (const auto& name : names) {
    if (ClaimedNames::is_claimed(folder, name)) continue;
    const std::string path = folder + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      if (errno != ENOENT) all_gone = false;
      continue;
    }
    // NOTE: anything but a regular file under one of our names was never ours and is left for good.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !unlink_if_leads_to(path, fd)) all_gone = false;
    }
    ::close(fd);
  }
  if (id && all_gone) SweptFolders::mark_swept(*id, failures_at_start);
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> partial_name_for(const std::string& name) { return side_name(name, ".part"); }
std::optional<std::string> record_name_for(const std::string& name) { return side_name(name, ".part.meta"); }

Result<PartialFile> PartialFile::open_locked(const std::string& dest) {
  PartialFile file(parent_of(dest));
  const std::string name = std::filesystem::path(dest).filename().native();
  if (!file.claims_.claim(file.folder_, name)) return AppError::other(kDestinationBusy);
  remove_leftovers(file.folder_);

  auto partial_name = partial_name_for(name);
  auto record_name = record_name_for(name);
  // NOTE: side names another running download holds (as its destination, say) are never written: this
  // download then goes beside them.
  if (partial_name && record_name && file.claims_.claim(file.folder_, *partial_name)) {
    if (file.claims_.claim(file.folder_, *record_name)) {
      auto named = file.open_named(*partial_name, *record_name);
      if (!named) return named.release_error();
      if (named.value()) return file;
      file.claims_.release(file.folder_, *record_name);
    }
    file.claims_.release(file.folder_, *partial_name);
  }
  if (auto beside = file.create_beside(); !beside) return beside.release_error();
  return file;
}

// "<dest>.part" with its record: true when it is this download's now, false when the download must go beside.
Result<bool> PartialFile::open_named(const std::string& partial_name, const std::string& record_name) {
  const std::string path = folder_ + "/" + partial_name;
  const std::string record_path = folder_ + "/" + record_name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) {
      fd_ = fd;
      path_ = path;
      // NOTE: waits: a download of another process may hold the new file only for the moment it takes to see
      // that it has no record.
      if (::flock(fd_, LOCK_EX) != 0) {
        auto error = errno_error("lock partial file");
        drop_partial();
        return error;
      }
      // Created now: ours, once a record beside it says so. Without one it could not be told from another's
      // file after a crash, so it goes and the download goes beside.
      record_path_ = record_path;
      if (record_name_free() && replace_record(std::nullopt, /*durable=*/false)) return true;
      record_path_.reset();
      drop_partial();
      return false;
    }
    if (errno != EEXIST) return errno_error("create partial file");
    switch (take_existing(path, record_path)) {
      case Existing::Ours: return true;
      case Existing::Busy: return AppError::other(kDestinationBusy);
      case Existing::Gone: continue;
      case Existing::NotOurs: return false;
    }
  }
  return false;
}

// Looks at a "<dest>.part" that is already there, changing nothing of it. Ours: it and its record are this
// download's now. A record of ours beside a file it does not name is stale and goes.
PartialFile::Existing PartialFile::take_existing(const std::string& path, const std::string& record_path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return errno == ENOENT ? Existing::Gone : Existing::NotOurs;
  // Only a regular file can be ours; anything else is not even opened.
  if (!S_ISREG(named.st_mode)) return Existing::NotOurs;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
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
  if (!name_leads_to(path, fd)) return drop(Existing::Gone);
  auto record = open_record(record_path);
  auto stamp = stamp_of(fd);
  if (record && stamp && *stamp == record->second.stamp) {
    fd_ = fd;
    path_ = path;
    record_path_ = record_path;
    record_fd_ = record->first;
    if (record->second.identity.validator()) record_ = record->second.identity;
    return Existing::Ours;
  }
  if (record) {
    if (stamp) unlink_if_leads_to(record_path, record->first);
    ::close(record->first);
  }
  return drop(Existing::NotOurs);
}

// A fresh file of the program's own in the folder, claimed, created exclusively and locked.
Result<std::pair<int, std::string>> PartialFile::create_own_file(std::string_view suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[kOwnHexDigits / 2];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return errno_error("random name");
    std::string name(kOwnPrefix);
    for (unsigned char byte : random) name += fmt::format("{:02x}", byte);
    name += suffix;
    if (!claims_.claim(folder_, name)) continue;
    const std::string path = folder_ + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      const int error = errno;
      claims_.release(folder_, name);
      if (error == EEXIST) continue;
      return AppError::io(std::error_code(error, std::system_category()), "create a file of the program's own");
    }
    // NOTE: the lock tells a clean-up in another process that the file is in use.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      auto error = errno_error("lock a file of the program's own");
      unlink_if_leads_to(path, fd);
      ::close(fd);
      claims_.release(folder_, name);
      return error;
    }
    return std::pair(fd, name);
  }
  return AppError::io("no free name for a file of the program's own");
}

Status PartialFile::create_beside() {
  auto created = create_own_file(kOwnPartial);
  if (!created) return created.release_error();
  fd_ = created.value().first;
  path_ = folder_ + "/" + created.value().second;
  return {};
}

// Before a new partial file's record is written: a record of ours at the name names another file and goes;
// anything else there stays, and the name is then not free.
bool PartialFile::record_name_free() {
  struct stat st {};
  if (::lstat(record_path_->c_str(), &st) != 0) return errno == ENOENT;
  auto stale = open_record(*record_path_);
  if (!stale) return false;
  const bool gone = unlink_if_leads_to(*record_path_, stale->first);
  ::close(stale->first);
  return gone;
}

// Puts a record that names the partial file (and `identity`, when it has a validator) at the record's name in
// one rename, over the record of this download there now. `durable`: on disk before this returns. False when
// it cannot; the record there before is then unchanged.
bool PartialFile::replace_record(const std::optional<ObjectIdentity>& identity, bool durable) {
  auto stamp = stamp_of(fd_);
  if (!stamp) return false;
  auto created = create_own_file(kOwnRecord);
  if (!created) return false;
  auto [temp_fd, temp_name] = created.release_value();
  const std::string temp_path = folder_ + "/" + temp_name;
  const bool resumable = identity && identity->validator();
  const ObjectIdentity named = resumable ? *identity : ObjectIdentity{};
  bool ok = write_all(temp_fd, record_text(named, *stamp)) && (!durable || ::fsync(temp_fd) == 0);
  // The name must still lead to this download's record, or to nothing.
  if (ok) {
    struct stat st {};
    ok = record_fd_ >= 0 ? name_leads_to(*record_path_, record_fd_)
                         : (::lstat(record_path_->c_str(), &st) != 0 && errno == ENOENT);
  }
  ok = ok && ::rename(temp_path.c_str(), record_path_->c_str()) == 0;
  if (!ok) unlink_if_leads_to(temp_path, temp_fd);
  claims_.release(folder_, temp_name);
  if (!ok) {
    ::close(temp_fd);
    return false;
  }
  if (durable) sync_folder(folder_);
  if (record_fd_ >= 0) ::close(record_fd_);
  record_fd_ = temp_fd;
  record_ = resumable ? identity : std::nullopt;
  return true;
}

// Deletes this download's record while its name leads to it; false when it is still there.
bool PartialFile::remove_record() {
  if (record_fd_ < 0) return true;
  const bool gone = unlink_if_leads_to(*record_path_, record_fd_);
  if (gone) {
    ::close(std::exchange(record_fd_, -1));
    record_.reset();
  }
  return gone;
}

// Deletes the partial file just created (while its name leads to it) and closes it.
void PartialFile::drop_partial() {
  unlink_if_leads_to(path_, fd_);
  ::close(std::exchange(fd_, -1));
  path_.clear();
}

PartialFile::PartialFile(PartialFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      claims_(std::move(other.claims_)),
      fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      record_path_(std::move(other.record_path_)),
      record_fd_(std::exchange(other.record_fd_, -1)),
      record_(std::move(other.record_)),
      written_back_(other.written_back_),
      moved_(other.moved_) {}

PartialFile::~PartialFile() {
  if (fd_ >= 0) ::close(fd_);
  if (record_fd_ >= 0) ::close(record_fd_);
}

std::uint64_t PartialFile::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool PartialFile::in_place() const { return fd_ >= 0 && !moved_ && name_leads_to(path_, fd_); }

Status PartialFile::start_over(const std::optional<ObjectIdentity>& identity) {
  if (::ftruncate(fd_, 0) != 0) return errno_error("truncate partial file");
  written_back_ = 0;
  if (!record_path_) return {};
  const bool resumable = identity && identity->validator();
  // The record already says only that the file is ours.
  if (!resumable && !record_) return {};
  // NOTE: the emptied file must be on disk before a record that vouches for it: after a crash, a new record
  // beside the old bytes would continue them as if they were the new object's.
  if (resumable && ::fsync(fd_) != 0) return errno_error("sync partial file");
  if (replace_record(identity, /*durable=*/true)) return {};
  // No new record: the old one must not vouch for the new bytes. Without a record the file is not continued
  // and goes when the download fails. Any failure here only costs the resume.
  if (!remove_record()) return errno_error("remove the record of a partial file");
  record_path_.reset();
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
  if (fd_ < 0 || moved_) return;
  // NOTE: the file goes first: a record alone is stale and goes at the next download, while a file without
  // its record could no longer be told from another's.
  unlink_if_leads_to(path_, fd_);
  remove_record();
}

Status PartialFile::move_into_place(const std::string& dest) {
  if (::fdatasync(fd_) != 0) return errno_error("sync partial file");
  if (!name_leads_to(path_, fd_))
    return AppError::io(fmt::format("{} no longer names the file this download wrote; it was left as it is", path_));
  if (::rename(path_.c_str(), dest.c_str()) != 0) return errno_error("rename partial file");
  moved_ = true;
  // The record names the finished file now: it goes (a crash first leaves it stale, to go at the next download).
  remove_record();
  sync_folder(parent_of(dest));
  return {};
}

}  // namespace tessaro::transfer
