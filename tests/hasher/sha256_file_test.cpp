/*
 * Checks the file hasher's digests against fixed values and an outside tool, then its cancel hook
 * and its error texts. The hook is a callable asked before each read; never is the one that lets
 * the hash run through. ScratchDir gives each test its own files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "hasher/sha256_file.hpp"
#include "scratch_files.hpp"

namespace fs = std::filesystem;
using tessaro::error_text;
using tessaro::hasher::sha256_file;
using tessaro::test_support::ScratchDir;
using tessaro::test_support::write_file;

namespace {

auto never = [] { return false; };

// An independent digest from coreutils.
std::string sha256sum(const fs::path& path) {
  // The quotes let the path hold blanks; a path with a single quote in it would break the command.
  std::string command = "sha256sum '" + path.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  char out[65] = {};
  // Fewer than 64 digits yields an empty string, so a missing tool fails the comparison instead of
  // passing on a partial digest.
  if (!pipe || std::fread(out, 1, 64, pipe) != 64) out[0] = 0;
  if (pipe) ::pclose(pipe);
  return out;
}

}  // namespace

TEST(Sha256FileTest, DigestsMatchKnownValuesAndCoreutils) {
  ScratchDir tmp;
  write_file(tmp / "empty", "");
  write_file(tmp / "abc", "abc");
  // Spans several 1 MiB reads and ends in a short one.
  write_file(tmp / "big", tessaro::test_support::pattern_bytes((3 << 20) + 5));

  EXPECT_EQ(sha256_file((tmp / "empty").string(), never).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file((tmp / "abc").string(), never).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto big = sha256_file((tmp / "big").string(), never);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.value(), sha256sum(tmp / "big"));
  EXPECT_EQ(big.value().size(), 64u);
}

TEST(Sha256FileTest, CancelIsCheckedBeforeEveryReadIncludingTheLast) {
  ScratchDir tmp;
  write_file(tmp / "two-mib", std::string(2 << 20, 'x'));  // reads: 1 MiB, 1 MiB, then the end (0 bytes)
  for (int cancel_at : {1, 2, 3}) {
    int checks = 0;
    // True from call number cancel_at onward. With 3, both 1 MiB reads go through and the check
    // before the end-of-file read still cancels.
    auto result = sha256_file((tmp / "two-mib").string(), [&] { return ++checks >= cancel_at; });
    ASSERT_FALSE(result.ok()) << cancel_at;
    EXPECT_EQ(error_text(result.error()), "上传已取消");
    EXPECT_EQ(checks, cancel_at);
  }
}

TEST(Sha256FileTest, UnreadablePathsAreFileErrors) {
  ScratchDir tmp;
  fs::create_directory(tmp / "dir");
  for (auto path : {tmp / "dir", tmp / "missing"}) {
    auto result = sha256_file(path.string(), never);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(error_text(result.error()), "文件读写失败");
  }
}
