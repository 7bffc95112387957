/*
 * Runs LocalIndex against real SQLite files, each test in a scratch folder of its own. The tests
 * open an index, use its metadata calls, and go through with_connection() to see or change what
 * those calls don't expose. The later ones spoil a file first and check that
 * open_or_replace_damaged() moves it aside and starts afresh, but only for damage. An index has to
 * be closed before its file is reopened or read as bytes, so several tests end its lifetime early
 * on purpose.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "log/log.hpp"
#include "scratch_files.hpp"
#include "storage/local_index.hpp"

namespace fs = std::filesystem;
using tessaro::LocalIndex;
using TempDir = tessaro::test_support::ScratchDir;

namespace {

// Returns "type:name" entries in sorted order, so indexes come before tables and the result can be
// compared with a fixed list. SQLite's own sqlite_ objects are left out.
std::vector<std::string> schema_objects(LocalIndex& index) {
  return index.with_connection([](tessaro::db::Connection& conn) {
    std::vector<std::string> names;
    auto stmt = conn.prepare("SELECT type || ':' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
    while (stmt->step().value()) names.push_back(stmt->text(0).value());
    return names;
  });
}

}  // namespace

TEST(LocalIndexTest, ExistedBeforeOnNewReopenedAndEmptyFiles) {
  TempDir dir;
  auto db = dir.path() / "tessaro.db";

  auto first = LocalIndex::open(db);
  ASSERT_TRUE(first.ok()) << first.error().debug();
  EXPECT_FALSE(first.value()->existed_before());
  EXPECT_EQ(schema_objects(*first.value()),
            (std::vector<std::string>{"index:idx_file_index_remote", "index:idx_file_index_state",
                                      "index:idx_upload_tasks_state", "table:app_meta", "table:file_index",
                                      "table:upload_tasks"}));
  // Closes the database, so the next open meets a finished file and not one still in use.
  first.value().reset();

  auto second = LocalIndex::open(db);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second.value()->existed_before());
  second.value().reset();

  auto empty = dir.path() / "empty.db";
  std::ofstream(empty).close();
  ASSERT_EQ(fs::file_size(empty), 0u);
  auto third = LocalIndex::open(empty);
  ASSERT_TRUE(third.ok());
  // A file of zero bytes holds no database yet, so it counts as new although it was on disk.
  EXPECT_FALSE(third.value()->existed_before());
}

TEST(LocalIndexTest, JournalModeAndSynchronous) {
  TempDir dir;
  auto index = LocalIndex::open(dir.path() / "tessaro.db").release_value();
  // synchronous is a setting of the connection and isn't stored in the file, so it has to be read
  // through the index's own connection.
  index->with_connection([](tessaro::db::Connection& conn) {
    auto mode = conn.prepare("PRAGMA journal_mode").release_value();
    ASSERT_TRUE(mode.step().value());
    EXPECT_EQ(mode.text(0).value(), "wal");
    auto sync = conn.prepare("PRAGMA synchronous").release_value();
    ASSERT_TRUE(sync.step().value());
    EXPECT_EQ(sync.int64(0).value(), 1);  // NORMAL
  });
}

TEST(LocalIndexTest, SetMetaUpsertKeepsOneRowAndUpdatesTime) {
  TempDir dir;
  auto index = LocalIndex::open(dir.path() / "tessaro.db").release_value();
  // A key that was never set is a success with an empty optional, not an error.
  EXPECT_FALSE(index->get_meta("window_close_action").value().has_value());

  ASSERT_TRUE(index->set_meta("window_close_action", "exit").ok());
  // Age the row so the second write's time is visibly newer.
  index->with_connection([](tessaro::db::Connection& conn) {
    ASSERT_TRUE(conn.exec("UPDATE app_meta SET updated_at = 5 WHERE key = 'window_close_action'").ok());
  });
  ASSERT_TRUE(index->set_meta("window_close_action", "tray").ok());

  EXPECT_EQ(index->get_meta("window_close_action").value(), std::optional<std::string>("tray"));
  index->with_connection([](tessaro::db::Connection& conn) {
    // A second row for the key would show in COUNT. MAX turns the time into an aggregate too, so
    // both values come from one row.
    auto stmt = conn.prepare("SELECT COUNT(*), MAX(updated_at) FROM app_meta WHERE key = 'window_close_action'")
                    .release_value();
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.int64(0).value(), 1);
    // The row was aged to 5, so a time near the present proves that the second write refreshed it.
    // The 5 seconds allow for a slow run.
    EXPECT_GE(stmt.int64(1).value(), tessaro::now_unix_secs() - 5);
  });
}

TEST(LocalIndexTest, WronglyTypedStoredValueIsADbError) {
  TempDir dir;
  auto index = LocalIndex::open(dir.path() / "tessaro.db").release_value();
  index->with_connection([](tessaro::db::Connection& conn) {
    // A value stored as a blob (by hand or by a foreign tool) is not silently converted to text.
    ASSERT_TRUE(conn.exec("INSERT INTO app_meta (key, value, updated_at) VALUES ('device_id', X'00FF', 1)").ok());
  });
  auto value = index->get_meta("device_id");
  ASSERT_FALSE(value.ok());
  // text() stays general, and the cause, here the column's type, is found in debug().
  EXPECT_EQ(value.error().text(), "本地数据库错误");
  EXPECT_NE(value.error().debug().find("expected TEXT"), std::string::npos);
}

TEST(LocalIndexTest, OpeningAFolderFailsWithDbError) {
  TempDir dir;
  auto result = LocalIndex::open(dir.path());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(), "本地数据库错误");
}

TEST(LocalIndexTest, ConcurrentWritersFromManyThreads) {
  TempDir dir;
  auto index = LocalIndex::open(dir.path() / "tessaro.db").release_value();
  std::vector<std::thread> threads;
  // All threads share one index, but each writes a key of its own. The last value per key is
  // therefore certain to be 49, whatever the order between threads.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // A failed assertion here ends only this thread's function; the other threads go on.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(index->set_meta("key" + std::to_string(t), std::to_string(i)).ok());
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(index->get_meta("key" + std::to_string(t)).value(), "49");
}

namespace {

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorting puts the moved database first, because its name is a prefix of the same name with "-wal"
// or "-shm". The caller relies on that for copies[0].
std::vector<fs::path> damaged_copies(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("tessaro.db.damaged-")) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(LocalIndexTest, ADamagedFileIsMovedAsideAndAFreshOneCreated) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  };
  const std::vector<Case> cases = {
      {"text that is no database", [](const fs::path& db) { write_all(db, std::string(8192, 'x')); }},
      {"a database whose header was overwritten",
       [](const fs::path& db) {
         {
           // The inner block closes the index before the file is read. On the last close SQLite
           // folds the write-ahead log into the main file, so the bytes read below are the whole
           // database.
           auto index = LocalIndex::open(db);
           ASSERT_TRUE(index.ok());
           ASSERT_TRUE(index.value()->set_meta("device_id", "kept").ok());
         }
         auto bytes = read_all(db);
         ASSERT_GT(bytes.size(), 100u);
         // An SQLite file starts with a 16-byte signature. The replacement is also 16 bytes long,
         // so the size and all later content stay as they were.
         bytes.replace(0, 16, "garbage garbage!");
         write_all(db, bytes);
       }},
  };
  tessaro::log::install({.filter = *tessaro::log::Filter::parse("tessaro_desktop=debug"), .color = false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto db = dir.path() / "tessaro.db";
    c.spoil(db);
    // Taken before the replacement, to prove later that the moved copy is the spoiled file byte
    // for byte.
    const auto spoiled = read_all(db);
    // Plain open() must only report the damage. Replacing the file is left to
    // open_or_replace_damaged().
    ASSERT_FALSE(LocalIndex::open(db).ok());

    // Created after the failed open() and anew for each case, so the count of one warning below
    // covers the replacement alone.
    tessaro::log::Capture records;
    auto index = LocalIndex::open_or_replace_damaged(db);
    ASSERT_TRUE(index.ok()) << index.error().debug();
    EXPECT_FALSE(index.value()->existed_before());
    // In the second case the old database held "kept". Nothing is carried over from the damaged
    // file.
    EXPECT_EQ(index.value()->get_meta("device_id").value(), std::nullopt);
    ASSERT_TRUE(index.value()->set_meta("device_id", "new").ok());

    auto copies = damaged_copies(dir.path());
    ASSERT_GE(copies.size(), 1u);
    EXPECT_EQ(read_all(copies[0]), spoiled);
    for (size_t i = 1; i < copies.size(); ++i)  // a log or shared-memory file goes with it, under the same name
      EXPECT_TRUE(copies[i].string() == copies[0].string() + "-wal" ||
                  copies[i].string() == copies[0].string() + "-shm")
          << copies[i];
    auto warned = records.matching("tessaro_desktop", "本地数据库已损坏，已移到一旁并新建");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("file"), db.string());
    EXPECT_EQ(warned[0].field("moved_to"), copies[0].string());
    EXPECT_EQ(warned[0].field("error"), "file is not a database");
  }
}

TEST(LocalIndexTest, FailuresOtherThanDamageMoveNothing) {
  TempDir dir;
  // A sound file opens as it is.
  auto db = dir.path() / "tessaro.db";
  // The index is a temporary that closes at the end of this statement, before the file is opened
  // again.
  ASSERT_TRUE(LocalIndex::open(db).value()->set_meta("device_id", "kept").ok());
  auto again = LocalIndex::open_or_replace_damaged(db);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()->get_meta("device_id").value(), std::optional<std::string>("kept"));
  EXPECT_TRUE(again.value()->existed_before());

  // A folder in the file's place cannot be opened, but it is no damaged database: it stays, and the error too.
  auto folder = dir.path() / "other.db";
  fs::create_directory(folder);
  auto refused = LocalIndex::open_or_replace_damaged(folder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "本地数据库错误");
  // Failing to open isn't enough to have something moved: the folder is still in its place under
  // its own name.
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(damaged_copies(dir.path()).empty());
}
