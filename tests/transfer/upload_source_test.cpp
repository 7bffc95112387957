// A file taken for upload: the digest, size and identity come from one open file, every part is read from
// that file only, and a link swapped in where the user chose a file (or one of its folders) is never read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <time.h>

#include <nlohmann/json.hpp>

#include "command_state.hpp"
#include "commands/transfer_commands.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "state/app_state.hpp"
#include "static_file.hpp"
#include "transfer/path_scan.hpp"
#include "transfer/registry.hpp"
#include "transfer/upload_source.hpp"

namespace fs = std::filesystem;
namespace rt = tessaro::rt;
using namespace std::chrono_literals;
using namespace tessaro::test;
using namespace tessaro::test_support;
using namespace tessaro::commands;
using tessaro::error_text;

namespace {

struct Fixture : CommandState {
  ScratchDir tmp;
  tessaro::Result<tessaro::transfer::SourceSnapshot> snapshot(const fs::path& path) {
    return rt::block_on(snapshot_file(state, {path.string(), "t", true}));
  }
  std::string digest(const fs::path& path) { return rt::block_on(hash_file(state, {path.string(), "t"})).value(); }
  std::string put(const fs::path& path, const std::string& url, std::uint64_t start, std::uint64_t end,
                  std::optional<std::string> identity) {
    auto result = rt::block_on(put_part(state, {path.string(), url, start, end, "t", "a", std::move(identity)}));
    return result.ok() ? "etag:" + result.value() : error_text(result.error());
  }
};

template <class T>
std::string text_of(const tessaro::Result<T>& result) {
  return result.ok() ? "ok" : error_text(result.error());
}

// Replaces the file by another of the same size, as an editor's save by rename does.
void replace_by_rename(const fs::path& path, const std::string& content) {
  write_file(path.string() + ".new", content);
  fs::rename(path.string() + ".new", path);
}

// Until the clock the file system stamps files with has moved past the file's last change.
void wait_until_the_file_clock_passes(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec > st.st_ctim.tv_sec || (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) return;
    std::this_thread::yield();
  }
}

}  // namespace

TEST(UploadSourceTest, TheSnapshotIsTheFileAsItIsAtItsTurn) {
  Fixture f;
  const auto file = f.tmp / "log.txt";
  write_file(file, "first lines\n");
  auto picked = tessaro::transfer::file_info_blocking(file.string());
  ASSERT_TRUE(picked.ok());

  // Grown (and, for another file, shrunk) between the pick and its turn: the turn sees it as it is then.
  for (const std::string& now : {std::string("first lines\nand more lines\n"), std::string("first")}) {
    SCOPED_TRACE(now);
    write_file(file, now);
    auto taken = f.snapshot(file);
    ASSERT_TRUE(taken.ok()) << taken.error().debug();
    EXPECT_EQ(taken.value().size, now.size());
    EXPECT_EQ(taken.value().sha256, f.digest(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(taken.value().identity, tessaro::transfer::source_identity(st));
    EXPECT_NE(taken.value().identity, picked.value().identity);
  }
  EXPECT_EQ(to_json(f.snapshot(file).value()).dump(), R"({"sha256":")" + f.digest(file) + R"(","size":5,"identity":")" +
                                                          f.snapshot(file).value().identity + R"("})");
}

TEST(UploadSourceTest, APartIsReadOnlyFromTheFileThatWasHashed) {
  Fixture f;
  const auto file = f.tmp / "doc.bin";
  const auto first = pattern_bytes(300000, 3);
  const auto second = pattern_bytes(300000, 4);
  std::vector<std::string> bodies;
  LoopbackPeer server([&](Exchange& ex) {
    ex.read_body();
    bodies.push_back(ex.request().body);
    ex.respond(200, {{"ETag", "\"e\""}}, "");
  });
  write_file(file, first);
  auto taken = f.snapshot(file);
  ASSERT_TRUE(taken.ok());
  const auto identity = taken.value().identity;
  EXPECT_EQ(f.put(file, server.url("/p1"), 0, 100000, identity), "etag:\"e\"");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_TRUE(same_bytes(bodies[0], first.substr(0, 100000)));

  // Saved again (same size, by rename), written in place, grown: the next part is refused, nothing sent.
  struct Change {
    const char* name;
    std::function<void()> apply;
  };
  std::vector<Change> changes = {
      {"replaced by rename", [&] { replace_by_rename(file, second); }},
      {"written in place",
       [&] {
         int fd = ::open(file.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "X", 1, 5), 1);
         ::close(fd);
       }},
      {"grown", [&] { write_file(file, first + "tail"); }},
  };
  for (auto& change : changes) {
    SCOPED_TRACE(change.name);
    write_file(file, first);
    auto before = f.snapshot(file);
    ASSERT_TRUE(before.ok());
    // NOTE: a write within the clock tick of the last change could keep the file's times.
    wait_until_the_file_clock_passes(file);
    change.apply();
    auto refused = f.put(file, server.url("/p2"), 100000, 200000, before.value().identity);
    EXPECT_EQ(refused.rfind("UPLOAD_SOURCE_CHANGED:", 0), 0u) << refused;
    // Checked before complete too: the file's identity now is not the one hashed.
    auto now = rt::block_on(file_info(f.state, {file.string(), true}));
    ASSERT_TRUE(now.ok());
    EXPECT_NE(now.value().identity, before.value().identity);
  }
  EXPECT_EQ(bodies.size(), 1u) << "no part of a changed file was sent";

  // The file as it is now, taken afresh, is sent.
  replace_by_rename(file, second);
  auto again = f.snapshot(file);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(f.put(file, server.url("/p2"), 100000, 200000, again.value().identity), "etag:\"e\"");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(same_bytes(bodies[1], second.substr(100000, 100000)));
}

TEST(UploadSourceTest, ALinkSwappedInAfterTheScanIsRefusedAndNothingOfItsTargetIsRead) {
  Fixture f;
  fs::create_directories(f.tmp / "shared/sub");
  fs::create_directories(f.tmp / "elsewhere/sub");
  write_file(f.tmp / "shared/sub/report.txt", "the user's report");
  write_file(f.tmp / "elsewhere/secret.txt", "not the user's to send");
  write_file(f.tmp / "elsewhere/sub/report.txt", "not the user's to send either");
  // The chosen folder itself is reached through a link: the one the user chose, resolved at the scan.
  fs::create_directory_symlink(f.tmp / "shared", f.tmp / "chosen");
  auto scanned = tessaro::transfer::scan_paths({(f.tmp / "chosen").string()});
  ASSERT_TRUE(scanned.ok());
  ASSERT_EQ(scanned.value().files.size(), 1u);
  const auto entry = scanned.value().files[0];
  EXPECT_EQ(entry.path, (f.tmp / "chosen/sub/report.txt").string());
  EXPECT_EQ(entry.real_path, (fs::canonical(f.tmp / "shared").parent_path() / "shared/sub/report.txt").string());
  auto untouched = f.snapshot(entry.real_path);
  ASSERT_TRUE(untouched.ok());
  EXPECT_EQ(untouched.value().size, 17u);

  LoopbackPeer server([](Exchange& ex) {
    ex.read_body();
    ex.respond(200, {{"ETag", "\"e\""}}, "");
  });
  // The file replaced by a link; then, the file back, its folder replaced by a link.
  fs::remove(f.tmp / "shared/sub/report.txt");
  fs::create_symlink(f.tmp / "elsewhere/secret.txt", f.tmp / "shared/sub/report.txt");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto refused = f.snapshot(entry.real_path);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_text(refused.error()).rfind("UPLOAD_SOURCE_LINK:", 0), 0u) << error_text(refused.error());
    auto info = rt::block_on(file_info(f.state, {entry.real_path, true}));
    EXPECT_EQ(text_of(info).rfind("UPLOAD_SOURCE_LINK:", 0), 0u) << text_of(info);
    EXPECT_EQ(
        f.put(entry.real_path, server.url("/p"), 0, 5, untouched.value().identity).rfind("UPLOAD_SOURCE_LINK:", 0), 0u);
    fs::remove_all(f.tmp / "shared/sub");
    fs::create_directory_symlink(f.tmp / "elsewhere/sub", f.tmp / "shared/sub");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(UploadSourceTest, APathThatHoldsNoRegularFileIsRefusedAsSuchWithoutWaiting) {
  Fixture f;
  ASSERT_EQ(::mkfifo((f.tmp / "pipe").c_str(), 0600), 0);  // no writer: a blocking open would wait forever
  fs::create_directory(f.tmp / "folder");
  for (const auto& path : {f.tmp / "pipe", f.tmp / "folder"}) {
    SCOPED_TRACE(path.string());
    auto pending = std::async(std::launch::async, [&] { return text_of(f.snapshot(path)); });
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(pending.get(), "UPLOAD_SOURCE_NOT_FILE:不是文件：" + path.string());
    EXPECT_EQ(text_of(rt::block_on(file_info(f.state, {path.string(), true}))),
              "UPLOAD_SOURCE_NOT_FILE:不是文件：" + path.string());
  }
  EXPECT_EQ(text_of(f.snapshot(f.tmp / "missing")), "文件读写失败");
}
