#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "scratch_files.hpp"
#include "storage/local_index.hpp"

namespace fs = std::filesystem;
using tessaro::LocalIndex;
using TempDir = tessaro::test_support::ScratchDir;

namespace {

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
  EXPECT_FALSE(third.value()->existed_before());
}

TEST(LocalIndexTest, JournalModeAndSynchronous) {
  TempDir dir;
  auto index = LocalIndex::open(dir.path() / "tessaro.db").release_value();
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
  EXPECT_FALSE(index->get_meta("window_close_action").value().has_value());

  ASSERT_TRUE(index->set_meta("window_close_action", "exit").ok());
  // Age the row so the second write's time is visibly newer.
  index->with_connection([](tessaro::db::Connection& conn) {
    ASSERT_TRUE(conn.exec("UPDATE app_meta SET updated_at = 5 WHERE key = 'window_close_action'").ok());
  });
  ASSERT_TRUE(index->set_meta("window_close_action", "tray").ok());

  EXPECT_EQ(index->get_meta("window_close_action").value(), std::optional<std::string>("tray"));
  index->with_connection([](tessaro::db::Connection& conn) {
    auto stmt = conn.prepare("SELECT COUNT(*), MAX(updated_at) FROM app_meta WHERE key = 'window_close_action'")
                    .release_value();
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.int64(0).value(), 1);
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
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(index->set_meta("key" + std::to_string(t), std::to_string(i)).ok());
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(index->get_meta("key" + std::to_string(t)).value(), "49");
}
