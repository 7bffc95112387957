/*
 * Builds small trees in a scratch folder and checks how scan_paths turns chosen paths into a list
 * of files, a list of folders and a list of skipped entries. Names inside the result are relative
 * to each chosen path, starting with that path's own last component. Entries that cannot be
 * uploaded, such as links inside folders, are skipped and reported, while an unreadable or
 * unnameable entry fails the whole scan. The last test covers file_info_blocking, which describes
 * a single file and also follows a link given to it.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "scratch_files.hpp"
#include "transfer/path_scan.hpp"

namespace fs = std::filesystem;
using tessaro::test_support::ScratchDir;
using tessaro::test_support::write_file;
using namespace tessaro::transfer;

namespace {

using Rel = std::vector<std::string>;

// The listing order of a folder as the system gives it (the scan does not sort).
std::vector<std::string> listing(const fs::path& dir) {
  // Tests that need an exact order ask the file system for it through this helper, because
  // directory_iterator promises none.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace

// The expected lists are built by walking the same tree in the order the system lists it, so the
// test holds on any file system.
TEST(PathScanTest, NestedFoldersDepthFirstInListingOrder) {
  ScratchDir tmp;
  // A/x.JPG, A/B/y.txt, A/B/C/ (empty), A/z.bin
  fs::create_directories(tmp / "A/B/C");
  write_file(tmp / "A/x.JPG", "12345");
  write_file(tmp / "A/B/y.txt", "hello");
  write_file(tmp / "A/z.bin", "");
  write_file(tmp / "c.pdf", "%PDF");
  const auto a = (tmp / "A").string();

  auto scanned = scan_paths({a, (tmp / "c.pdf").string()});
  ASSERT_TRUE(scanned.ok()) << scanned.error().debug();
  const auto& result = scanned.value();

  // Build what a depth-first walk in the system's order must give, entry by entry.
  std::vector<ScanEntry> expected_files;
  // The chosen folder itself comes first, under its own name.
  std::vector<Rel> expected_dirs{{"A"}};
  for (const auto& name : listing(tmp / "A")) {
    // Entering "B" at the point where it is listed is what makes the order depth-first: y.txt
    // comes before whatever follows "B" in "A".
    if (name == "B") {
      expected_dirs.push_back({"A", "B"});
      for (const auto& inner : listing(tmp / "A/B")) {
        // An empty folder gives a directory entry and no file, so it is not lost from the result.
        if (inner == "C") expected_dirs.push_back({"A", "B", "C"});
        else expected_files.push_back({a + "/B/y.txt", "y.txt", 5, "text/plain", {"A", "B", "y.txt"}});
      }
    } else if (name == "x.JPG") {
      expected_files.push_back({a + "/x.JPG", "x.JPG", 5, "image/jpeg", {"A", "x.JPG"}});
    } else {
      expected_files.push_back({a + "/z.bin", "z.bin", 0, std::nullopt, {"A", "z.bin"}});
    }
  }
  // A file that was chosen directly has a relative path of just its own name.
  expected_files.push_back({(tmp / "c.pdf").string(), "c.pdf", 4, "application/pdf", {"c.pdf"}});

  EXPECT_EQ(result.directories, expected_dirs);
  // Must stop the test on a mismatch, since the loop below indexes both lists. Comparing field by
  // field shows which one differs.
  ASSERT_EQ(result.files.size(), expected_files.size());
  for (std::size_t i = 0; i < expected_files.size(); ++i) {
    EXPECT_EQ(result.files[i].path, expected_files[i].path);
    EXPECT_EQ(result.files[i].name, expected_files[i].name);
    EXPECT_EQ(result.files[i].size, expected_files[i].size);
    EXPECT_EQ(result.files[i].mime_type, expected_files[i].mime_type);
    EXPECT_EQ(result.files[i].relative_path, expected_files[i].relative_path);
  }
}

TEST(PathScanTest, EmptyInputsFoldersAndRepeats) {
  ScratchDir tmp;
  fs::create_directory(tmp / "Empty");
  write_file(tmp / "f.txt", "x");

  // Choosing nothing is a success with empty lists, not an error.
  auto none = scan_paths({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->files.empty());
  EXPECT_TRUE(none->directories.empty());

  // A trailing separator does not change the name; the path stays as passed for a chosen file.
  auto scanned = scan_paths({(tmp / "Empty").string() + "/", (tmp / "f.txt").string(), (tmp / "f.txt").string()});
  ASSERT_TRUE(scanned.ok());
  EXPECT_EQ(scanned->directories, (std::vector<Rel>{{"Empty"}}));
  // The same file chosen twice is listed twice; the scan does not remove repeats.
  ASSERT_EQ(scanned->files.size(), 2u);
  EXPECT_EQ(scanned->files[0].relative_path, Rel{"f.txt"});
  EXPECT_EQ(scanned->files[1].path, (tmp / "f.txt").string());
}

// A link the user chose is followed, but one met inside a folder is skipped. That rule also ends
// the loop below, where "real/loop" points back to "A".
TEST(PathScanTest, ChosenLinksAreFollowedLinksInsideFoldersAndSpecialFilesAreSkippedAndTold) {
  ScratchDir tmp;
  fs::create_directories(tmp / "A/real");
  write_file(tmp / "target.txt", "data");
  fs::create_symlink(tmp / "target.txt", tmp / "A/link.txt");
  fs::create_directory_symlink(tmp / "A", tmp / "A/real/loop");  // a loop, never followed
  // Opening a FIFO to read can block until a writer appears, so the scan has to tell its type
  // without opening it.
  ASSERT_EQ(::mkfifo((tmp / "A/pipe").c_str(), 0600), 0);
  fs::create_symlink(tmp / "target.txt", tmp / "chosen-link");
  fs::create_directory_symlink(tmp / "A", tmp / "chosen-dir-link");
  fs::create_symlink(tmp / "nowhere", tmp / "chosen-dangling");
  ASSERT_EQ(::mkfifo((tmp / "chosen-pipe").c_str(), 0600), 0);

  auto scanned = scan_paths({(tmp / "A").string(), (tmp / "chosen-link").string(), (tmp / "chosen-dir-link").string(),
                             (tmp / "chosen-dangling").string(), (tmp / "chosen-pipe").string()});
  ASSERT_TRUE(scanned.ok()) << scanned.error().debug();
  // The chosen link to a file is that file, under the link's own name.
  ASSERT_EQ(scanned->files.size(), 1u);
  EXPECT_EQ(scanned->files[0].path, (tmp / "chosen-link").string());
  EXPECT_EQ(scanned->files[0].relative_path, Rel{"chosen-link"});
  EXPECT_EQ(scanned->files[0].size, 4u);
  // The chosen link to a folder is walked like the folder, and the links inside it stay unfollowed.
  EXPECT_EQ(scanned->directories,
            (std::vector<Rel>{{"A"}, {"A", "real"}, {"chosen-dir-link"}, {"chosen-dir-link", "real"}}));
  std::vector<std::string> skipped = scanned->skipped;
  std::sort(skipped.begin(), skipped.end());
  // Skipped paths are spelled from the path that was chosen, not from a link's target. The three
  // entries under "A" therefore appear a second time under "chosen-dir-link". Both lists are
  // sorted because the listing order is not fixed.
  std::vector<std::string> expected = {
      (tmp / "A/link.txt").string(),
      (tmp / "A/pipe").string(),
      (tmp / "A/real/loop").string(),
      (tmp / "chosen-dangling").string(),
      (tmp / "chosen-dir-link/link.txt").string(),
      (tmp / "chosen-dir-link/pipe").string(),
      (tmp / "chosen-dir-link/real/loop").string(),
      (tmp / "chosen-pipe").string(),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(skipped, expected);
}

TEST(PathScanTest, FailuresEndTheWholeScan) {
  ScratchDir tmp;
  fs::create_directories(tmp / "A/inner");
  write_file(tmp / "A/ok.txt", "x");
  write_file(tmp / "A/inner/bad-\xFF.txt", "x");  // not UTF-8
  fs::create_directories(tmp / "Locked/sub");
  write_file(tmp / "Locked/sub/f", "x");
  // "Locked" itself can still be listed, but its subfolder cannot be opened, so the failure comes
  // in the middle of the walk.
  fs::permissions(tmp / "Locked/sub", fs::perms::none);

  struct Case {
    std::vector<std::string> paths;
    const char* text;
  };
  // "/" and a path ending in ".." have no last component to use as a name, so they give the same
  // text as the name that is not UTF-8. The last row puts a good file before a missing one: the
  // scan then returns the error and no partial list.
  const Case cases[] = {
      {{(tmp / "A").string()}, "文件或目录名无法解析"},
      {{"/"}, "文件或目录名无法解析"},
      {{(tmp / "A").string() + "/.."}, "文件或目录名无法解析"},
      {{(tmp / "missing").string()}, "文件读写失败"},
      {{(tmp / "Locked").string()}, "文件读写失败"},
      {{(tmp / "A/ok.txt").string(), (tmp / "missing").string()}, "文件读写失败"},
  };
  // Mode bits do not stop a process that has root's override, and the "Locked" row would then not
  // fail. The guard covers all cases and is destroyed before the scratch folder, which was
  // declared earlier.
  tessaro::test_support::WithoutPermissionOverride as_plain_user;
  for (const auto& c : cases) {
    auto scanned = scan_paths(c.paths);
    ASSERT_FALSE(scanned.ok()) << c.paths.front();
    EXPECT_EQ(tessaro::error_text(scanned.error()), c.text) << c.paths.front();
  }
}

TEST(PathScanTest, DeepTreeNeedsNoStackAndFewDescriptors) {
  ScratchDir tmp;
  // 1,500 levels: beyond what a recursive walk holding one open folder per level gets with a low limit.
  fs::path deep = tmp / "D";
  std::string relative = "D";
  constexpr int kDepth = 1500;
  {
    // Every level adds two characters, so the full path is about 3,000 long, which still fits the
    // usual Linux limit of 4096 for one call.
    std::string path = deep.string();
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    for (int i = 0; i < kDepth; ++i) {
      path += "/d";
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << i;
    }
    write_file(path + "/leaf.txt", "leaf");
  }
  // The limit applies to the whole process, so it is put back straight after the scan and before
  // the checks: a failing ASSERT returns from the test and would leave it low for later tests.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers the soft limit alone; with the hard limit unchanged, the old value can be restored
  // without privileges.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto scanned = scan_paths({deep.string()});
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(scanned.ok()) << scanned.error().debug();
  // 1501 folders are "D" and the 1,500 levels below it. The leaf's relative path has one part
  // more, its own name, which makes 1502.
  EXPECT_EQ(scanned->directories.size(), static_cast<std::size_t>(kDepth + 1));
  ASSERT_EQ(scanned->files.size(), 1u);
  EXPECT_EQ(scanned->files[0].relative_path.size(), static_cast<std::size_t>(kDepth + 2));
  EXPECT_EQ(scanned->files[0].size, 4u);
}

// The size comes from the file a link points to, but the name and type come from the path as
// given: "alias" has no extension, so it has no type although its target is an MP4.
TEST(FileInfoTest, RegularFilesLinksAndRefusals) {
  ScratchDir tmp;
  write_file(tmp / "clip.MP4", std::string(1234, 'v'));
  fs::create_symlink(tmp / "clip.MP4", tmp / "alias");
  fs::create_directory(tmp / "dir");

  auto info = file_info_blocking((tmp / "clip.MP4").string());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->path, (tmp / "clip.MP4").string());
  EXPECT_EQ(info->name, "clip.MP4");
  EXPECT_EQ(info->size, 1234u);
  EXPECT_EQ(info->mime_type, "video/mp4");

  auto linked = file_info_blocking((tmp / "alias").string());
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->name, "alias");  // the link's own name, the target's size
  EXPECT_EQ(linked->size, 1234u);
  EXPECT_EQ(linked->mime_type, std::nullopt);

  // A folder gets its own message that includes the path, unlike the general file error for a
  // missing path.
  auto dir = file_info_blocking((tmp / "dir").string());
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(tessaro::error_text(dir.error()), "不是文件：" + (tmp / "dir").string());
  auto missing = file_info_blocking((tmp / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(tessaro::error_text(missing.error()), "文件读写失败");
}
