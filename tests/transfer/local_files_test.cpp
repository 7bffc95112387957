/*
 * Checks the local file layer directly, without the commands: the read with a size limit and the
 * life of the preview folder, from filtering names through creating and emptying the folder to
 * claiming it at start. Most checks are tables of an input and its expected text, run against real
 * files in a scratch folder. The preview tests first make the folder with `ensure_preview_folder`,
 * since removal and claims work on what is already there. A claim lasts as long as the object that
 * holds it, and that decides whether left copies may be deleted.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "scratch_files.hpp"
#include "transfer/local_read.hpp"
#include "transfer/preview_folder.hpp"

namespace fs = std::filesystem;
using tessaro::error_text;
using tessaro::test_support::ScratchDir;
using tessaro::test_support::write_file;
using namespace tessaro::transfer;

TEST(ReadFileCappedTest, LimitsAndFileKinds) {
  ScratchDir tmp;
  write_file(tmp / "ten", "0123456789");
  write_file(tmp / "empty", "");
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "ten", tmp / "link");

  struct Case {
    fs::path path;
    std::uint64_t max;
    const char* expected;  // content, or the rejection text prefixed with "!"
  };
  // The limit is inclusive: ten bytes pass with 10 and fail with 9. `UINT64_MAX` is there because
  // adding one to it wraps to 0, which a read going one byte past the limit must survive. The
  // folder gets that limit too, so its refusal is due to its kind and not to its size.
  const Case cases[] = {
      {tmp / "ten", 10, "0123456789"},
      {tmp / "ten", 9, "!PREVIEW_SOURCE_TOO_LARGE"},
      {tmp / "ten", UINT64_MAX, "0123456789"},
      {tmp / "empty", 0, ""},
      {tmp / "ten", 0, "!PREVIEW_SOURCE_TOO_LARGE"},
      {tmp / "link", 100, "0123456789"},
      {tmp / "dir", UINT64_MAX, "!文件读写失败"},
      {tmp / "missing", 100, "!文件读写失败"},
      {"/dev/zero", 1 << 20, "!文件读写失败"},
      // /proc files claim a size of 0 whatever they hold: the read still stops one byte past the limit.
      {"/proc/self/status", 8, "!PREVIEW_SOURCE_TOO_LARGE"},
  };
  for (const auto& c : cases) {
    auto read = read_file_capped(c.path.string(), c.max);
    // The "!" keeps a rejection apart from content, so one string comparison covers both outcomes.
    std::string got = read.ok() ? read.value() : "!" + error_text(read.error());
    EXPECT_EQ(got, c.expected) << c.path << " max " << c.max;
  }
}

// Opening a FIFO to read normally waits for a writer, and none ever comes here.
TEST(ReadFileCappedTest, AFifoWithoutWriterNeverBlocks) {
  ScratchDir tmp;
  auto fifo = (tmp / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Reads on another thread, so that this one can put a time limit on it.
  auto pending = std::async(std::launch::async, [&] { return read_file_capped(fifo, 1024); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "read blocked on a FIFO";
  auto read = pending.get();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(error_text(read.error()), "文件读写失败");
}

TEST(PreviewFolderTest, FileNamesKeepOnlySafeCharacters) {
  struct Case {
    const char* requested;
    std::optional<std::string> name;
  };
  // Unwanted characters are dropped first and the rest is judged: "a b (1).png" loses its spaces
  // and brackets and passes as "ab1.png", while a rest that is empty or starts with a dot gives no
  // name.
  const Case cases[] = {
      {"3f2a-b9.MP4", "3f2a-b9.MP4"},
      {"a b (1).png", "ab1.png"},
      {"\xE8\xA7\x86\xE9\xA2\x91.mp4", std::nullopt},  // two Chinese characters then .mp4 -> ".mp4"
      {"../../x", std::nullopt},                       // "....x"
      {"", std::nullopt},
      {"x/y.png", "xy.png"},
      {"under_score.tar.gz", "under_score.tar.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_file_name(c.requested), c.name) << c.requested;
}

TEST(PreviewFolderTest, CreatedPrivateAndNotALink) {
  ScratchDir tmp;
  // Neither "runtime" nor "app" exists yet, so creating the folder has to create its parents too.
  auto folder = preview_folder(tmp / "runtime/app");
  ASSERT_TRUE(ensure_preview_folder(folder).ok());
  struct stat st {};
  // `lstat` does not follow links, so a link to a folder would fail the check below.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.filename(), "tessaro-preview");

  // An existing folder with wider rights is narrowed; an existing link in its place is refused.
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(ensure_preview_folder(folder).ok());
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  fs::create_directory(tmp / "elsewhere");
  // The link leads to a real folder, so a check that followed it would accept it.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "tessaro-preview");
  auto linked = ensure_preview_folder(tmp / "tessaro-preview");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(error_text(linked.error()), "文件读写失败");
}

TEST(PreviewFolderTest, RemovesOnlyFilesDirectlyInside) {
  ScratchDir tmp;
  auto folder = preview_folder(tmp.path());
  ASSERT_TRUE(ensure_preview_folder(folder).ok());
  write_file(folder / "a.png", "x");
  write_file(folder / "b.png", "x");
  write_file(tmp / "outside.png", "x");
  fs::create_directory(folder / "sub");
  write_file(folder / "sub/c.png", "x");
  fs::create_symlink(tmp / "outside.png", folder / "link.png");
  // Paths are built as plain strings, so that doubled slashes and dots reach the function as
  // written.
  const std::string f = folder.string();

  struct Case {
    std::string path;
    const char* outcome;  // "ok" or the rejection text
  };
  // Rows run in order and share one folder, which is why the second "a.png" finds nothing.
  // "//./b.png" still names a direct child, whereas "sub/../../outside.png" starts with the
  // folder's path and ends outside it. "sub" is directly inside but is a folder, so it gives a
  // file error and not the refusal.
  const Case cases[] = {
      {f + "/a.png", "ok"},
      {f + "/a.png", "ok"},  // already gone
      {f + "//./b.png", "ok"},
      {f + "/link.png", "ok"},  // the link goes, its target stays
      {f, "拒绝删除临时目录外的文件"},
      {f + "/sub/c.png", "拒绝删除临时目录外的文件"},
      {f + "/sub/../../outside.png", "拒绝删除临时目录外的文件"},
      {f + "/..", "拒绝删除临时目录外的文件"},
      {(tmp / "outside.png").string(), "拒绝删除临时目录外的文件"},
      {"/", "拒绝删除临时目录外的文件"},
      {"", "拒绝删除临时目录外的文件"},
      {f + "/sub", "文件读写失败"},
  };
  for (const auto& c : cases) {
    auto removed = remove_preview_file(folder, c.path);
    EXPECT_EQ(removed.ok() ? std::string("ok") : error_text(removed.error()), c.outcome) << c.path;
  }
  EXPECT_FALSE(fs::exists(folder / "a.png"));
  EXPECT_FALSE(fs::exists(folder / "b.png"));
  // `symlink_status` looks at the link itself, so a leftover link would be noticed even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link.png")));
  EXPECT_TRUE(fs::exists(tmp / "outside.png"));
  EXPECT_TRUE(fs::exists(folder / "sub/c.png"));
}

TEST(PreviewFolderTest, CopiesLeftByAnEarlierRunGoAtStartButNeverThoseOfARunningOne) {
  ScratchDir tmp;
  auto folder = preview_folder(tmp.path());
  ASSERT_TRUE(ensure_preview_folder(folder).ok());
  // Left by a run that was killed: a finished copy, a partial one, and a folder moved aside but not
  // yet deleted when that run ended.
  write_file(folder / "3f2a-b9.mp4", std::string(4096, 'v'));
  write_file(folder / "77c1.png.part", "half");
  fs::create_directory(tmp / "tessaro-preview.old-0123456789ab");
  write_file(tmp / "tessaro-preview.old-0123456789ab/old.mp4", "v");
  write_file(tmp / "unrelated.txt", "stays");

  // The claim comes before the cleaning and stays in `first`, standing for a run that is still
  // going while the second one starts.
  auto first = claim_preview_folder(tmp.path());
  ASSERT_TRUE(first.held());
  remove_left_copies(tmp.path());
  EXPECT_FALSE(fs::exists(folder / "3f2a-b9.mp4"));
  EXPECT_FALSE(fs::exists(folder / "77c1.png.part"));
  EXPECT_FALSE(fs::exists(tmp / "tessaro-preview.old-0123456789ab"));
  EXPECT_TRUE(fs::exists(tmp / "unrelated.txt"));

  // The first run makes a copy its page shows; a second run starting meanwhile leaves it alone.
  ASSERT_TRUE(ensure_preview_folder(folder).ok());
  write_file(folder / "in-use.mp4", "shown");
  {
    // Holding a claim does not mean being alone: the second succeeds beside the first. The removal
    // has to notice the other holder itself and keep the copy. This claim ends with the block,
    // leaving `first` as the sole holder.
    auto second = claim_preview_folder(tmp.path());
    EXPECT_TRUE(second.held());
    remove_left_copies(tmp.path());
    EXPECT_EQ(tessaro::test_support::read_file(folder / "in-use.mp4"), "shown");
  }
  // Once no run holds the folder, the next start removes what the ended runs left.
  first = PreviewFolderClaim();
  auto third = claim_preview_folder(tmp.path());
  EXPECT_TRUE(third.held());
  remove_left_copies(tmp.path());
  // The same call that spared this copy above now deletes it, as the third claim is the only one
  // left.
  EXPECT_FALSE(fs::exists(folder / "in-use.mp4"));
  EXPECT_TRUE(fs::exists(tmp / "unrelated.txt"));
}
