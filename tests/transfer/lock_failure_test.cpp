// Downloads on file systems that lack what the program prefers: working locks (a network mount without a lock
// service: flock() fails with ENOLCK), unnamed files (open() with O_TMPFILE fails with EOPNOTSUPP), second
// names (exFAT, FAT and many FUSE mounts: link() fails with EPERM), a rename that never replaces (FUSE without
// it: renameat2() with RENAME_NOREPLACE fails with EINVAL) and birth times (ext4 with 128-byte inodes, XFS v4,
// NFSv3, FUSE: statx() answers without STATX_BTIME). The failures are real to the code under test: this test
// program's own functions of those names refuse while the matching flag is set and pass everything else to
// the system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "error/result.hpp"
#include "loopback_peer.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "static_file.hpp"
#include "transfer/download.hpp"
#include "transfer/registry.hpp"

namespace fs = std::filesystem;
namespace rt = tessaro::rt;
using namespace std::chrono_literals;
using namespace tessaro::test;
using namespace tessaro::test_support;

namespace {
std::atomic<bool> locks_fail{false};
std::atomic<bool> unnamed_files_fail{false};
std::atomic<bool> links_fail{false};
std::atomic<bool> rename_without_replace_fails{false};
std::atomic<bool> no_birth_times{false};

int open_through_system(const char* path, int flags, va_list args) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) mode = va_arg(args, mode_t);
  if (unnamed_files_fail.load() && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_through_system(path, flags, args);
  va_end(args);
  return fd;
}

// The same function under the name that callers built for large files use.
extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open"), nothrow));

extern "C" int link(const char* from, const char* to) {
  if (links_fail.load()) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  if (links_fail.load()) {
    errno = EPERM;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_linkat, from_dir, from, to_dir, to, flags));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (rename_without_replace_fails.load() && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

extern "C" int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* out) {
  const int result = static_cast<int>(::syscall(SYS_statx, dir, path, flags, mask, out));
  if (result == 0 && no_birth_times.load()) {
    out->stx_mask &= ~static_cast<unsigned int>(STATX_BTIME);
    out->stx_btime = {};
  }
  return result;
}

extern "C" int flock(int fd, int operation) {
  if (locks_fail.load()) {
    errno = ENOLCK;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

namespace {

std::string download(const std::string& url, const fs::path& dest) {
  static auto client = tessaro::net::HttpClient::create({.connect_timeout = 15s}).release_value();
  return rt::block_on([&]() -> rt::Task<std::string> {
    tessaro::transfer::CancelSignal never;
    auto result = co_await tessaro::transfer::download_to_file(*client, url, dest.string(), never.subscribe(),
                                                               tessaro::transfer::ignore_progress);
    co_return result.ok() ? "ok" : tessaro::error_text(result.error());
  }());
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(LockFailureTest, AFailedLockLeavesNothingBehindAndSendsNothing) {
  const auto object = pattern_bytes(5000, 5);
  struct Row {
    const char* name;
    std::set<std::string> foreign;  // files of others in the folder
  };
  const Row rows[] = {
      {"a new partial file", {}},
      {"a partial file beside a foreign one", {"x.part"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp;
    for (const auto& name : row.foreign) write_file(tmp / name, "not ours");
    LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = object}); });
    locks_fail = true;
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(download(server.url("/o"), tmp / "x"), "文件读写失败");
    locks_fail = false;
    EXPECT_EQ(names_in(tmp.path()), row.foreign) << "a failed lock left a file";
    EXPECT_TRUE(server.requests().empty());
    // With working locks the same download goes through.
    EXPECT_EQ(download(server.url("/o"), tmp / "x"), "ok");
    EXPECT_TRUE(same_bytes(read_file(tmp / "x"), object));
  }
}

namespace {

// What a file system lacks, set on this program's functions for as long as the value lives.
struct FileSystemKind {
  const char* name;
  bool unnamed_files = true;
  bool second_names = true;
  bool rename_without_replace = true;
  bool birth_times = true;
  bool simulated = true;  // false: a real file system of that kind, nothing interposed
};

class Lacking {
 public:
  explicit Lacking(const FileSystemKind& kind) {
    if (!kind.simulated) return;
    unnamed_files_fail = !kind.unnamed_files;
    links_fail = !kind.second_names;
    rename_without_replace_fails = !kind.rename_without_replace;
    no_birth_times = !kind.birth_times;
  }
  ~Lacking() {
    unnamed_files_fail = false;
    links_fail = false;
    rename_without_replace_fails = false;
    no_birth_times = false;
  }
  Lacking(const Lacking&) = delete;
  Lacking& operator=(const Lacking&) = delete;
};

struct StatxStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::int64_t> born_ns;
};

StatxStamp stamp_of(const fs::path& path) {
  struct statx stx {};
  EXPECT_EQ(::syscall(SYS_statx, AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &stx), 0);
  StatxStamp stamp{(static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor, stx.stx_ino, {}};
  if (stx.stx_mask & STATX_BTIME)
    stamp.born_ns = std::int64_t{stx.stx_btime.tv_sec} * 1'000'000'000 + stx.stx_btime.tv_nsec;
  return stamp;
}

// The record a download of `object` to "x" left for its partial file when that file had the stamp `stamp`.
std::string record_for(const StatxStamp& stamp, std::size_t total) {
  return fmt::format(R"({{"etag":"\"v1\"","lastModified":null,"total":{},"device":{},"inode":{},"bornNs":{}}})", total,
                     stamp.device, stamp.inode, stamp.born_ns ? std::to_string(*stamp.born_ns) : "null");
}

// A fresh download, a cut one downloaded again, one beside a foreign "x.part" and one where a stranger's "x.part"
// has the inode a record names, each in a folder of its own under `base`, on a file system of the kind `kind`.
void check_downloads_on(const FileSystemKind& kind, const fs::path& base) {
  int folders = 0;
  auto fresh_folder = [&] {
    auto folder = base / fmt::format("{}", folders++);
    fs::create_directory(folder);
    return folder;
  };
  const auto object = pattern_bytes(300 * 1024, 6);
  const auto strangers = pattern_bytes(100 * 1024, 7);
  constexpr const char* kCut = "网络请求失败，请稍后重试";
  {
    SCOPED_TRACE("a fresh download");
    const auto tmp = fresh_folder();
    LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = object}); });
    const Lacking lacking(kind);
    EXPECT_EQ(download(server.url("/o"), tmp / "x"), "ok");
    EXPECT_TRUE(same_bytes(read_file(tmp / "x"), object));
    EXPECT_EQ(names_in(tmp), std::set<std::string>{"x"});
  }
  {
    SCOPED_TRACE("beside a foreign x.part");
    const auto tmp = fresh_folder();
    write_file(tmp / "x.part", "not ours");
    LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = object}); });
    const Lacking lacking(kind);
    EXPECT_EQ(download(server.url("/o"), tmp / "x"), "ok");
    EXPECT_TRUE(same_bytes(read_file(tmp / "x"), object));
    EXPECT_EQ(read_file(tmp / "x.part"), "not ours");
    EXPECT_EQ(names_in(tmp), (std::set<std::string>{"x", "x.part"}));
  }
  {
    SCOPED_TRACE("cut, then downloaded again");
    const auto tmp = fresh_folder();
    std::atomic<int> calls{0};
    LoopbackPeer server([&](Exchange& ex) {
      StaticFile file{.content = object};
      if (calls++ == 0) file.cut_after = 100 * 1024;
      serve_static(ex, file);
    });
    const Lacking lacking(kind);
    EXPECT_EQ(download(server.url("/o"), tmp / "x"), kCut);
    // The cut download's file is kept under the partial name, with its record, only where it can be continued.
    const std::set<std::string> kept =
        kind.birth_times ? std::set<std::string>{"x.part", "x.part.meta"} : std::set<std::string>{};
    EXPECT_EQ(names_in(tmp), kept);
    EXPECT_EQ(download(server.url("/o"), tmp / "x"), "ok");
    EXPECT_TRUE(same_bytes(read_file(tmp / "x"), object));
    EXPECT_EQ(names_in(tmp), std::set<std::string>{"x"});
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 2u);
    if (!requests.empty())
      EXPECT_EQ(requests.back().header("range"),
                kind.birth_times ? std::optional<std::string>("bytes=102400-") : std::nullopt);
  }
  {
    // Our partial file went while its record stayed, and another program wrote its own "x.part", which got
    // the freed inode (set up here by writing the record for the stranger's file, as its inode number gives;
    // the birth time, where there is one, was our file's: an earlier one).
    SCOPED_TRACE("a stranger's x.part on the freed inode");
    const auto tmp = fresh_folder();
    write_file(tmp / "x.part", strangers);
    auto stamp = stamp_of(tmp / "x.part");
    if (stamp.born_ns) *stamp.born_ns -= 1'000'000'000;
    if (!kind.birth_times) stamp.born_ns.reset();
    write_file(tmp / "x.part.meta", record_for(stamp, object.size()));
    LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = object}); });
    const Lacking lacking(kind);
    EXPECT_EQ(download(server.url("/o"), tmp / "x"), "ok");
    EXPECT_TRUE(same_bytes(read_file(tmp / "x"), object));
    EXPECT_TRUE(same_bytes(read_file(tmp / "x.part"), strangers)) << "the stranger's file was touched";
    EXPECT_EQ(names_in(tmp), (std::set<std::string>{"x", "x.part"}));
    for (const auto& request : server.requests())
      EXPECT_FALSE(request.header("range")) << "the stranger's file was continued";
  }
}

// A file system made in an image file and mounted for a test by `mount_command` (which gets the image and the
// mount point as "$1" and "$2"); not mounted where the machine does not allow it (no root, no loop devices, no
// FUSE, or the tools missing).
class MountedImage {
 public:
  MountedImage(const char* mount_command, bool fuse) : fuse_(fuse) {
    const auto image = dir_ / "fs.img";
    write_file(image, "");
    fs::resize_file(image, 64 * 1024 * 1024);
    fs::create_directory(mount_point());
    mounted_ = std::system(fmt::format("sh -c '{}' sh '{}' '{}' >/dev/null 2>&1", mount_command, image.native(),
                                       mount_point().native())
                               .c_str()) == 0;
  }
  ~MountedImage() {
    if (!mounted_) return;
    // A FUSE mount is let go by its own helper, which waits for nothing else to be using it.
    const char* unmount = fuse_ ? "fusermount -u '{}' || umount '{}'" : "umount '{}' || umount '{}'";
    std::system(fmt::format(fmt::runtime(unmount), mount_point().native(), mount_point().native()).c_str());
  }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;
  bool mounted() const { return mounted_; }
  fs::path mount_point() const { return dir_ / "mnt"; }

 private:
  ScratchDir dir_;
  bool fuse_;
  bool mounted_ = false;
};

}  // namespace

// Each kind of file system below lacks some of what the program prefers; downloads into it work all the same,
// leave nothing of theirs behind, and never touch a file of another. A partial file is continued only where the
// file system keeps birth times; without them a cut download starts again and leaves nothing behind.
TEST(LackingFileSystemTest, DownloadsWorkAndNeverContinueAStrangersFile) {
  const FileSystemKind kinds[] = {
      {.name = "no unnamed files (NFS)", .unnamed_files = false},
      {.name = "no unnamed files, no second names (exFAT, FAT)", .unnamed_files = false, .second_names = false},
      {.name = "plain files only (a FUSE mount)",
       .unnamed_files = false,
       .second_names = false,
       .rename_without_replace = false,
       .birth_times = false},
      {.name = "no birth times (ext4 with 128-byte inodes, XFS v4)", .birth_times = false},
  };
  {
    ScratchDir probe;
    write_file(probe / "f", "");
    if (!stamp_of(probe / "f").born_ns) GTEST_SKIP() << "the test folder's file system keeps no birth times";
  }
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    ScratchDir base;
    check_downloads_on(kind, base.path());
  }
}

// The same downloads on real file systems of those kinds, where the machine can make and mount them: ext4
// without birth times, and the file systems of USB drives and memory cards (exFAT and FAT, through FUSE as
// Debian's tools mount them where the kernel has no driver): neither unnamed files nor second names there.
TEST(LackingFileSystemTest, DownloadsOnMountedFileSystems) {
  struct Mountable {
    FileSystemKind kind;
    const char* mount_command;
    bool fuse;
  };
  const Mountable mountables[] = {
      {{.name = "ext4 with 128-byte inodes", .birth_times = false, .simulated = false},
       "mkfs.ext4 -q -F -I 128 \"$1\" && mount -o loop \"$1\" \"$2\"",
       false},
      {{.name = "exFAT (exfat-fuse)",
        .unnamed_files = false,
        .second_names = false,
        .birth_times = false,
        .simulated = false},
       "mkfs.exfat \"$1\" && mount -o loop -t exfat-fuse \"$1\" \"$2\"",
       true},
      {{.name = "FAT (fusefat)",
        .unnamed_files = false,
        .second_names = false,
        .birth_times = false,
        .simulated = false},
       "mkfs.vfat \"$1\" && fusefat -o rw+ \"$1\" \"$2\"",
       true},
  };
  int tried = 0;
  for (const auto& [kind, mount_command, fuse] : mountables) {
    SCOPED_TRACE(kind.name);
    MountedImage mounted(mount_command, fuse);
    if (!mounted.mounted()) continue;
    ++tried;
    const auto folder = mounted.mount_point() / "downloads";
    fs::create_directory(folder);
    write_file(folder / "probe", "");
    ASSERT_FALSE(stamp_of(folder / "probe").born_ns) << "the file system kept a birth time";
    fs::remove(folder / "probe");
    check_downloads_on(kind, folder);
  }
  if (tried == 0) GTEST_SKIP() << "no file system could be mounted here (it needs root, loop devices and FUSE)";
}
