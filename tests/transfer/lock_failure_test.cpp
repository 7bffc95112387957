// Downloads on file systems that lack what the program prefers: working locks (a network mount without a lock
// service: flock() fails with ENOLCK) and unnamed files (open() with O_TMPFILE fails with EOPNOTSUPP). The
// failures are real to the code under test: this test program's own flock() and open() refuse while
// `locks_fail` or `unnamed_files_fail` is set and pass everything else to the system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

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

TEST(NoUnnamedFilesTest, DownloadsMakeTheirFilesUnderNamesOfTheirOwnAndLeaveNothingBehind) {
  const auto object = pattern_bytes(300 * 1024, 6);
  std::atomic<int> calls{0};
  LoopbackPeer server([&](Exchange& ex) {
    StaticFile file{.content = object};
    if (ex.request().target == "/cut-once" && calls++ == 0) file.cut_after = 100 * 1024;
    serve_static(ex, file);
  });
  struct Row {
    const char* name;
    std::set<std::string> foreign;  // files of others in the folder
    const char* path;
    std::vector<std::string> texts;
  };
  const Row rows[] = {
      {"a new partial file", {}, "/o", {"ok"}},
      {"a partial file beside a foreign one", {"x.part"}, "/o", {"ok"}},
      {"cut, then resumed", {}, "/cut-once", {"网络请求失败，请稍后重试", "ok"}},
  };
  unnamed_files_fail = true;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp;
    for (const auto& name : row.foreign) write_file(tmp / name, "not ours");
    calls = 0;
    for (const auto& text : row.texts) EXPECT_EQ(download(server.url(row.path), tmp / "x"), text);
    EXPECT_TRUE(same_bytes(read_file(tmp / "x"), object));
    auto expected = row.foreign;
    expected.insert("x");
    EXPECT_EQ(names_in(tmp.path()), expected);
  }
  unnamed_files_fail = false;
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().header("range"), "bytes=102400-")
      << "the partial file made under a name of its own resumes";
}
