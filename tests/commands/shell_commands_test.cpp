/*
 * Checks three separate areas: registering a desktop scheme, cancelling a sign-in, and preparing
 * the data folder with its database and device id. The scheme test passes a callback in place of
 * the real registration, so its outcome does not depend on the desktop it runs on. The data folder
 * tests work on disk in a scratch directory and follow the start-up order: resolve the folder,
 * create it, open the database, then read or create the id.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <regex>

#include "app/app_data.hpp"
#include "commands/shell_commands.hpp"
#include "framework/paths.hpp"
#include "log/log.hpp"
#include "scratch_files.hpp"

namespace fs = std::filesystem;
using namespace tessaro;

TEST(DesktopSchemeTest, ValidationTableAndWarnRecord) {
  struct Case {
    std::string scheme;
    bool valid;
  };
  // Valid schemes start with a lowercase ASCII letter and go on with lowercase letters, digits or
  // hyphens. The refused rows each break that in one way, and the last two show that UTF-8 bytes
  // above 0x7F are not letters here.
  const Case cases[] = {
      {"quillmere-tessaro-universal", true},
      {"a", true},
      {"a1-b2", true},
      {"", false},
      {"Quillmere", false},
      {"1abc", false},
      {"-abc", false},
      {"a_b", false},
      {"a.b", false},
      {"a+b", false},
      {"a b", false},
      {"ümlaut", false},
      {"abc\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    int calls = 0;
    // The callback fails on purpose. A valid scheme must still give an ok result, with the failure
    // showing up only as one Warn record, while an invalid scheme must be refused before the
    // callback runs, so calls stays 0.
    auto result = commands::register_desktop_scheme(c.scheme, [&](std::string_view) -> Status {
      ++calls;
      return AppError::other("run-time scheme registration is not supported");
    });
    auto records =
        capture.matching("tessaro_desktop::commands", "深链 scheme 运行时登记失败（macOS 靠安装包注册，属预期）");
    if (c.valid) {
      EXPECT_TRUE(result.ok()) << c.scheme;
      EXPECT_EQ(calls, 1);
      ASSERT_EQ(records.size(), 1u) << c.scheme;
      EXPECT_EQ(records[0].field("scheme"), c.scheme);
      EXPECT_EQ(records[0].level, log::Level::Warn);
    } else {
      ASSERT_FALSE(result.ok()) << c.scheme;
      EXPECT_EQ(result.error().text(), "DESKTOP_SCHEME_INVALID");
      EXPECT_EQ(calls, 0);
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(SsoCancelTest, SetsTheValueWithoutAnyWatcher) {
  AppState state;
  commands::sso_cancel(state);
  EXPECT_TRUE(state.sso_cancel_tx.current());
}

TEST(SsoCancelTest, ACancelNamingNoSignInUnderWayLeavesTheValue) {
  AppState state;
  commands::sso_cancel(state, "gone");
  EXPECT_FALSE(state.sso_cancel_tx.current());
}

TEST(AppDataTest, FirstStartCreatesPrivateFolderDatabaseAndId) {
  tessaro::test_support::ScratchDir scratch;
  const fs::path root = scratch.path();
  // data_dir_for resolves below XDG_DATA_HOME, so the variable has to be set before the call.
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  auto dir = framework::data_dir_for("com.brantel.tessaro.cn").value();
  EXPECT_EQ(dir, root / "com.brantel.tessaro.cn");
  ASSERT_TRUE(app::create_private_dir(dir).ok());
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  std::string first;
  {
    // The index lives in its own scope so that it is released before the second open, which must
    // then report an existing database and return the same id.
    auto index = LocalIndex::open(dir / "tessaro.db").release_value();
    EXPECT_FALSE(index->existed_before());
    first = app::ensure_device_id(*index).value();
    EXPECT_TRUE(
        std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first;
  }
  {
    auto index = LocalIndex::open(dir / "tessaro.db").release_value();
    EXPECT_TRUE(index->existed_before());
    EXPECT_EQ(app::ensure_device_id(*index).value(), first);
    // A hand-edited id is used as stored, never replaced.
    ASSERT_TRUE(index->set_meta("device_id", "not-a-uuid").ok());
    EXPECT_EQ(app::ensure_device_id(*index).value(), "not-a-uuid");
  }
  unsetenv("XDG_DATA_HOME");
}

TEST(AppDataTest, AFileInPlaceOfTheFolderFailsBeforeAnyDatabase) {
  tessaro::test_support::ScratchDir scratch;
  const fs::path root = scratch.path();
  auto dir = root / "com.brantel.tessaro.cn";
  // The temporary stream closes at the end of the statement, so a regular file already occupies
  // the folder's path when create_private_dir runs.
  std::ofstream(dir).put('x');
  auto created = app::create_private_dir(dir);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().text(), "文件读写失败");
  EXPECT_FALSE(fs::exists(root / "com.brantel.tessaro.cn" / "tessaro.db"));
}

TEST(AppDataTest, UuidsAreDistinct) {
  // A set drops duplicates, so 1000 entries remain only if no two ids are equal.
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(app::new_uuid_v4());
  EXPECT_EQ(ids.size(), 1000u);
}
