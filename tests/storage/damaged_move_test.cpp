// Moving a damaged database aside when a rename fails part of the way: nothing is lost. The failure is real
// to the code under test: this test program's own rename() (which the C++ library's filesystem calls reach)
// refuses the one rename the case names and passes every other to the system. Its unlink() keeps the log and
// shared-memory files that SQLite would delete while it fails to open the damaged file, as happens when
// another process still uses them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "scratch_files.hpp"
#include "storage/local_index.hpp"

namespace fs = std::filesystem;
using tessaro::LocalIndex;
using tessaro::test_support::read_file;
using tessaro::test_support::same_bytes;
using tessaro::test_support::ScratchDir;
using tessaro::test_support::write_file;

namespace {
// A rename whose source ends in this text fails with EIO; empty: none fails.
std::string failing_source;
std::atomic<int> refused{0};
}  // namespace

extern "C" int rename(const char* from, const char* to) {
  if (!failing_source.empty() && std::string_view(from).ends_with(failing_source)) {
    ++refused;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

extern "C" int unlink(const char* path) {
  std::string_view name(path);
  if (name.ends_with("-wal") || name.ends_with("-shm")) {
    errno = EBUSY;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

TEST(DamagedDatabaseMove, ARenameFailureLosesNothing) {
  for (const char* failing : {"tessaro.db", "tessaro.db-wal", "tessaro.db-shm"}) {
    SCOPED_TRACE(failing);
    ScratchDir dir;
    const auto db = dir / "tessaro.db";
    write_file(db, std::string(8192, 'x'));  // no database: SQLite calls it damaged
    write_file(dir / "tessaro.db-wal", "the write-ahead log");
    write_file(dir / "tessaro.db-shm", "");

    failing_source = failing;
    refused = 0;
    auto index = LocalIndex::open_or_replace_damaged(db);
    failing_source.clear();
    ASSERT_FALSE(index.ok());
    EXPECT_EQ(refused, 1) << "the case's rename was not tried";
    EXPECT_NE(index.error().source_text().value_or("").find(std::string(failing) + " aside"), std::string::npos)
        << index.error().debug();
    // Every file is back under its own name, unchanged, and nothing is left under another.
    EXPECT_TRUE(same_bytes(read_file(db), std::string(8192, 'x')));
    EXPECT_TRUE(same_bytes(read_file(dir / "tessaro.db-wal"), "the write-ahead log"));
    EXPECT_TRUE(fs::is_regular_file(dir / "tessaro.db-shm"));  // SQLite rewrites its content: only its place counts
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 3);
  }
}
