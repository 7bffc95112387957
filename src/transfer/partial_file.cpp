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
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "transfer/mime.hpp"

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

// Whether the record can hold the identity's validators as they are: the record is JSON text, and a validator
// that is no UTF-8 text (an entity tag may hold any byte past ASCII) cannot be written into it unchanged.
bool recordable(const ObjectIdentity& identity) {
  auto fits = [](const std::optional<std::string>& value) { return !value || is_valid_utf8(*value); };
  return fits(identity.etag) && fits(identity.last_modified);
}

// Whether a download of `identity` into the file stamped `stamp` can be continued later: it has a validator
// the record can hold, and the file a birth time. NOTE: without one, device and inode are no proof: a file
// another program makes under the partial name once ours is gone may get our inode number, and a record
// naming it would vouch for that program's bytes. Such a partial file goes when its download fails.
bool continuable(const std::optional<ObjectIdentity>& identity, const FileStamp& stamp) {
  return identity && identity->validator() && recordable(*identity) && stamp.born_ns;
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

// The name a temporary of the program's own gets, and its proof: its 12 hex digits are taken from a keyed
// hash of the file's device, inode and birth time. The file is named only once it exists (and is locked), so
// the name follows from the file; a file a user or the cloud put in a folder under such a name cannot carry
// the digits its own inode and birth time give. NOTE: the hash's input and key must stay as they are: a later
// version proves an earlier one's leftovers by them.
std::string own_name(const FileStamp& stamp, std::string_view suffix) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  static constexpr std::string_view kKey = "tessaro leftover temporary file";
  const std::uint64_t words[] = {stamp.device, stamp.inode, stamp.born_ns ? 1u : 0u,
                                 static_cast<std::uint64_t>(stamp.born_ns.value_or(0))};
  unsigned char digest[crypto_generichash_BYTES_MIN];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(words), sizeof words,
                     reinterpret_cast<const unsigned char*>(kKey.data()), kKey.size());
  std::string name(kOwnPrefix);
  for (std::size_t i = 0; i < kOwnHexDigits / 2; ++i) name += fmt::format("{:02x}", digest[i]);
  return name + std::string(suffix);
}

// Whether the file open as `fd` is a temporary the program made under `name`. Only a file system that keeps
// birth times can tell: without one, a removed leftover's inode given to a later file under the same name
// would pass.
bool proven_own(std::string_view name, int fd) {
  auto stamp = stamp_of(fd);
  if (!stamp || !stamp->born_ns || !is_own_name(name)) return false;
  return name == own_name(*stamp, name.substr(kOwnPrefix.size() + kOwnHexDigits));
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
// and again only after a sweep had to leave a file of ours another process held or a removal of ours failed;
// such a folder is read at most kMaxSweeps times a run (another run may hold its files for hours).
class SweptFolders {
 public:
  static constexpr int kMaxSweeps = 4;
  // NOTE: with its birth time: a folder made after another was removed may get the removed one's inode. A
  // folder without one is never read: nothing in it could be proven ours (proven_own).
  using Id = std::tuple<std::uint64_t, std::uint64_t, std::int64_t>;
  static std::optional<Id> id_of(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto stamp = stamp_of(fd);
    ::close(fd);
    if (!stamp || !stamp->born_ns) return std::nullopt;
    return Id{stamp->device, stamp->inode, *stamp->born_ns};
  }
  // What a sweep that starts now hands to `finished` when it is done.
  static std::uint64_t failures_so_far() {
    std::lock_guard lock(mutex());
    return failures();
  }
  // Whether the folder is to be swept now.
  static bool due(const Id& id) {
    std::lock_guard lock(mutex());
    auto it = folders().find(id);
    return it == folders().end() || (!it->second.swept && it->second.sweeps < kMaxSweeps);
  }
  // NOTE: a removal that failed while the sweep ran may have been in this very folder: the sweep then counts
  // as unfinished.
  static void finished(const Id& id, bool all_gone, std::uint64_t failures_at_start) {
    std::lock_guard lock(mutex());
    auto& folder = folders()[id];
    ++folder.sweeps;
    if (all_gone && failures() == failures_at_start) folder.swept = true;
  }
  static void forget(const std::string& folder) {
    auto id = id_of(folder);
    std::lock_guard lock(mutex());
    ++failures();
    if (id) folders()[*id].swept = false;
  }

 private:
  struct Folder {
    int sweeps = 0;
    bool swept = false;
  };
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static std::map<Id, Folder>& folders() {
    static std::map<Id, Folder> instance;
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
// download left. Only a file proven the program's (proven_own) is ever removed, whatever its name. A download
// of this process holds its names (and removes them, or marks the folder for the next sweep); one of another
// process holds the file's lock. NOTE: a file of ours is locked before it has a name (create_locked), so a
// sweep never meets one unlocked while it is in use.
void remove_leftovers(const std::string& folder, const FolderId& folder_id) {
  const auto id = SweptFolders::id_of(folder);
  if (!id || !SweptFolders::due(*id)) return;
  const auto failures_at_start = SweptFolders::failures_so_far();
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir))
    if (is_own_name(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  bool all_gone = true;
  for (const auto& name : names) {
    if (ClaimedNames::is_claimed(folder_id, name)) continue;
    const std::string path = folder + "/" + name;
    // NOTE: a link, a pipe, an entry that cannot be opened and a file not proven ours were never ours: left
    // for good, without a reason to read the folder again.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && proven_own(name, fd)) {
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !unlink_if_leads_to(path, fd)) all_gone = false;
    }
    ::close(fd);
  }
  SweptFolders::finished(*id, all_gone, failures_at_start);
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

// A new file on its way to its name: open and locked, not yet under the name it is made for.
struct NewFile {
  int fd = -1;
  std::string interim;  // the name it was made under, where the file system has no unnamed files
};

// Whether new files can be made unnamed and linked into place later (through /proc, which needs no privilege).
bool can_link_unnamed() {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  return proc;
}

// A new, empty regular file in `folder`, locked before any other program or sweep can see it: made unnamed
// (O_TMPFILE) where the file system allows, else under a name no sweep takes and no download writes
// (".tessaro-<12 random hex>.new").
Result<NewFile> create_locked(const std::string& folder) {
  auto locked = [](NewFile file) -> Result<NewFile> {
    if (::flock(file.fd, LOCK_EX | LOCK_NB) == 0) return file;
    auto error = errno_error("lock a new file");
    if (!file.interim.empty()) unlink_if_leads_to(file.interim, file.fd);
    ::close(file.fd);
    return error;
  };
  if (can_link_unnamed()) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) return locked(NewFile{fd, {}});
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno_error("create a file");
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[kOwnHexDigits / 2];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return errno_error("random name");
    std::string path = folder + "/" + std::string(kOwnPrefix);
    for (unsigned char byte : random) path += fmt::format("{:02x}", byte);
    path += ".new";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return locked(NewFile{fd, std::move(path)});
    if (errno != EEXIST) return errno_error("create a file");
  }
  return AppError::io("no free name for a new file");
}

// Gives the new file the name `path`, never replacing a file there: false (errno EEXIST when the name is
// taken) when it cannot.
bool link_new(NewFile& file, const std::string& path) {
  if (file.interim.empty()) {
    const auto self = fmt::format("/proc/self/fd/{}", file.fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  if (::link(file.interim.c_str(), path.c_str()) != 0) return false;
  unlink_if_leads_to(file.interim, file.fd);
  file.interim.clear();
  return true;
}

// Closes a new file that got no name; the name it was made under goes.
void discard_new(NewFile& file) {
  const int error = errno;
  if (!file.interim.empty()) unlink_if_leads_to(file.interim, file.fd);
  ::close(std::exchange(file.fd, -1));
  errno = error;
}

// Whether a failed link() says that the file system gives no file a second name (exFAT, FAT, many FUSE
// mounts) rather than that this name cannot be had.
bool no_second_names(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// A new file of its own made under `path`, locked: its descriptor, or none when the name is taken (by any
// entry, a link included). Made unnamed or under an interim name and linked into place where the file system
// allows; where it gives no second names, made under `path` at once, exclusively, and locked before anything
// else is done with it (a download of another process that opens it in between finds no record of ours and
// leaves it).
Result<std::optional<int>> create_locked_at(const std::string& folder, const std::string& path) {
  auto created = create_locked(folder);
  if (!created) return created.release_error();
  NewFile fresh = created.release_value();
  if (link_new(fresh, path)) return std::optional(fresh.fd);
  const int error = errno;
  discard_new(fresh);
  if (error == EEXIST) return std::optional<int>();
  if (!no_second_names(error)) return AppError::io(std::error_code(error, std::system_category()), "create a file");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno == EEXIST ? Result<std::optional<int>>(std::optional<int>()) : errno_error("create a file");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    auto failed = errno_error("lock a new file");
    unlink_if_leads_to(path, fd);
    ::close(fd);
    return failed;
  }
  return std::optional(fd);
}

}  // namespace

std::optional<std::string> partial_name_for(const std::string& name) { return side_name(name, ".part"); }
std::optional<std::string> record_name_for(const std::string& name) { return side_name(name, ".part.meta"); }

Result<PartialFile> PartialFile::open_locked(const std::string& dest) {
  const std::string folder = parent_of(dest);
  const auto id = folder_id(folder);
  if (!id) return AppError::io(fmt::format("the destination's folder {} cannot be looked at", folder));
  PartialFile file(folder, *id);
  const std::string name = std::filesystem::path(dest).filename().native();
  if (!file.claims_.claim(file.folder_id_, name)) return AppError::other(kDestinationBusy);
  remove_leftovers(file.folder_, file.folder_id_);

  auto partial_name = partial_name_for(name);
  auto record_name = record_name_for(name);
  // NOTE: side names another running download holds (as its destination, say) are never written: this
  // download then goes beside them.
  if (partial_name && record_name && file.claims_.claim(file.folder_id_, *partial_name)) {
    if (file.claims_.claim(file.folder_id_, *record_name)) {
      auto named = file.open_named(*partial_name, *record_name);
      if (!named) return named.release_error();
      if (named.value()) return file;
      file.claims_.release(file.folder_id_, *record_name);
    }
    file.claims_.release(file.folder_id_, *partial_name);
  }
  if (auto beside = file.create_beside(); !beside) return beside.release_error();
  return file;
}

// "<dest>.part" with its record: true when it is this download's now, false when the download must go beside.
Result<bool> PartialFile::open_named(const std::string& partial_name, const std::string& record_name) {
  const std::string path = folder_ + "/" + partial_name;
  const std::string record_path = folder_ + "/" + record_name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto created = create_locked_at(folder_, path);
    if (!created) return created.release_error();
    if (auto fresh = created.value()) {
      fd_ = *fresh;
      path_ = path;
      // Created now: ours, once a record beside it says so. Without one it could not be told from another's
      // file after a crash, so it goes and the download goes beside.
      record_path_ = record_path;
      if (record_name_free() && replace_record(std::nullopt, /*durable=*/false)) return true;
      record_path_.reset();
      drop_partial();
      return false;
    }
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
  // NOTE: without a birth time the record cannot tell our file from a later one on the same inode.
  if (record && stamp && stamp->born_ns && *stamp == record->second.stamp) {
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

// A fresh temporary of the program's own in the folder: locked, then claimed and named by its proof (own_name).
Result<std::pair<int, std::string>> PartialFile::create_own_file(std::string_view suffix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto created = create_locked(folder_);
    if (!created) return created.release_error();
    NewFile fresh = created.release_value();
    auto stamp = stamp_of(fresh.fd);
    if (!stamp) {
      auto error = errno_error("look at a new file");
      discard_new(fresh);
      return error;
    }
    const std::string name = own_name(*stamp, suffix);
    if (claims_.claim(folder_id_, name)) {
      const std::string path = folder_ + "/" + name;
      if (link_new(fresh, path)) return std::pair(fresh.fd, name);
      int error = errno;
      // Without second names the interim file is renamed to its proof, never over another file; where the
      // file system cannot rename so either, it keeps the interim name (which no sweep takes).
      if (no_second_names(error) && !fresh.interim.empty()) {
        if (::renameat2(AT_FDCWD, fresh.interim.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
          return std::pair(fresh.fd, name);
        error = errno;
        if (error != EEXIST) {
          claims_.release(folder_id_, name);
          auto interim = std::filesystem::path(fresh.interim).filename().native();
          if (claims_.claim(folder_id_, interim)) return std::pair(fresh.fd, std::move(interim));
          discard_new(fresh);
          return AppError::io("the interim name of a new file is held by another download");
        }
      }
      claims_.release(folder_id_, name);
      if (error != EEXIST) {
        discard_new(fresh);
        return AppError::io(std::error_code(error, std::system_category()), "name a file of the program's own");
      }
    }
    discard_new(fresh);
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
  const bool resumable = continuable(identity, *stamp);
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
  claims_.release(folder_id_, temp_name);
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
      folder_id_(other.folder_id_),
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
  const auto stamp = stamp_of(fd_);
  const bool resumable = stamp && continuable(identity, *stamp);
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
