/*
 * Follows rows of the upload task table through register, settle and list, and checks the listing
 * of the file index. The tests call the command functions on a real SQLite file in a scratch
 * directory and compare the JSON text they return. Registering makes a row pending, settling takes
 * it off the pending list, and registering the same id again brings it back or updates it in
 * place. Where order matters, a test overwrites the creation time straight after registering,
 * since the listing follows it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sqlite3.h>

#include "commands/upload_tasks.hpp"
#include "scratch_files.hpp"

namespace fs = std::filesystem;
using namespace tessaro;

namespace {

// A fresh database in its own scratch directory. The member order matters: dir is declared before
// index, so it exists when the constructor opens the file and is destroyed only after index has
// let go of it.
struct Db {
  Db() : index(LocalIndex::open(dir / "tessaro.db").release_value()) {}
  // Moves a row's creation time so the listing order does not depend on the wall clock.
  void set_created(const std::string& task, std::int64_t at) {
    // The lambda returns nothing because a gtest ASSERT does a plain return on failure. Such a
    // failure leaves the lambda only; the calling test runs on, already marked as failed.
    index->with_connection([&](db::Connection& conn) {
      auto stmt = conn.prepare("UPDATE upload_tasks SET created_at = ?2 WHERE task_id = ?1").release_value();
      ASSERT_TRUE(stmt.bind(1, task).ok());
      ASSERT_TRUE(stmt.bind(2, at).ok());
      ASSERT_TRUE(stmt.run().ok());
    });
  }
  // Comparing the dumped text rather than parsed values also pins the order of the fields and that
  // absent values appear as null.
  std::string pending() { return commands::list_pending_upload_tasks(*index).value().dump(); }
  test_support::ScratchDir dir;
  std::shared_ptr<LocalIndex> index;
};

}  // namespace

TEST(UploadTasksTest, RegisterSettleListSequence) {
  Db db;
  ASSERT_TRUE(commands::register_upload_task(*db.index, "A", "/home/u/a.bin", std::nullopt, "req-a").ok());
  // Times 1000 and 1001 put A ahead of B whatever the clock said, since the older task is listed
  // first.
  db.set_created("A", 1000);
  ASSERT_TRUE(commands::register_upload_task(*db.index, "B", "/home/u/b.bin", "folder-1", "req-b").ok());
  db.set_created("B", 1001);

  EXPECT_EQ(db.pending(),
            R"([{"taskId":"A","localPath":"/home/u/a.bin","parentId":null,"clientRequestId":"req-a",)"
            R"("sessionId":null,"sourceIdentity":null},)"
            R"({"taskId":"B","localPath":"/home/u/b.bin","parentId":"folder-1","clientRequestId":"req-b",)"
            R"("sessionId":null,"sourceIdentity":null}])");

  ASSERT_TRUE(commands::settle_upload_task(*db.index, "A", "done").ok());
  EXPECT_EQ(db.pending(),
            R"([{"taskId":"B","localPath":"/home/u/b.bin","parentId":"folder-1","clientRequestId":"req-b",)"
            R"("sessionId":null,"sourceIdentity":null}])");

  // A failed task is no longer pending either, although its row stays in the table, unlike the row
  // of a finished one.
  ASSERT_TRUE(commands::settle_upload_task(*db.index, "B", "failed").ok());
  EXPECT_EQ(db.pending(), "[]");

  // Registering over the failed row makes it pending again with the new path and request id. The
  // parent becomes null: the old "folder-1" is not carried over.
  ASSERT_TRUE(commands::register_upload_task(*db.index, "B", "/home/u/b2.bin", std::nullopt, "req-b2").ok());
  EXPECT_EQ(db.pending(), R"([{"taskId":"B","localPath":"/home/u/b2.bin","parentId":null,"clientRequestId":"req-b2",)"
                          R"("sessionId":null,"sourceIdentity":null}])");
}

// After a restart, the record must still name the session a run opened and the file it was opened for; a
// later registration without one (a fresh run) forgets it.
TEST(UploadTasksTest, ASessionNotedIsListedUntilARunRegistersWithoutOne) {
  Db db;
  ASSERT_TRUE(commands::register_upload_task(*db.index, "A", "/a", std::nullopt, "r1").ok());
  // Same task and request id as before, now with a session note: the existing row takes up the
  // session id and the source identity, and the listing still shows a single entry.
  ASSERT_TRUE(commands::register_upload_task(*db.index, "A", "/a", std::nullopt, "r1",
                                             commands::UploadSessionNote{"sess-1", "1:2:3:4.000000005:6.000000007"})
                  .ok());
  EXPECT_EQ(db.pending(), R"([{"taskId":"A","localPath":"/a","parentId":null,"clientRequestId":"r1",)"
                          R"("sessionId":"sess-1","sourceIdentity":"1:2:3:4.000000005:6.000000007"}])");
  ASSERT_TRUE(commands::register_upload_task(*db.index, "A", "/a", std::nullopt, "r2").ok());
  EXPECT_EQ(db.pending(), R"([{"taskId":"A","localPath":"/a","parentId":null,"clientRequestId":"r2",)"
                          R"("sessionId":null,"sourceIdentity":null}])");
}

// A database written before the session was noted gets the columns, its pending rows kept.
TEST(UploadTasksTest, AnOlderFileGainsTheSessionColumnsAndKeepsItsRows) {
  test_support::ScratchDir dir;
  {
    // The file is built through the plain SQLite API because LocalIndex::open would create the
    // current table. This one has seven columns and lacks the two for the session.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "tessaro.db").c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE upload_tasks (task_id TEXT PRIMARY KEY, local_path TEXT NOT NULL, "
                           "parent_id TEXT, client_request_id TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending', "
                           "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                           "INSERT INTO upload_tasks VALUES ('OLD', '/old', NULL, 'r0', 'pending', 5, 5);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The raw handle is closed before LocalIndex opens the file, so the upgrade does not compete
    // with a second connection.
    sqlite3_close(raw);
  }
  auto index = LocalIndex::open(dir / "tessaro.db").release_value();
  EXPECT_EQ(commands::list_pending_upload_tasks(*index).value().dump(),
            R"([{"taskId":"OLD","localPath":"/old","parentId":null,"clientRequestId":"r0",)"
            R"("sessionId":null,"sourceIdentity":null}])");
  // Writing a note to the old row proves that the added columns can be written, not just read as
  // null.
  ASSERT_TRUE(
      commands::register_upload_task(*index, "OLD", "/old", std::nullopt, "r0", commands::UploadSessionNote{"s", "i"})
          .ok());
  EXPECT_NE(commands::list_pending_upload_tasks(*index).value().dump().find(R"("sessionId":"s")"), std::string::npos);
  // Dropping the index before opening again makes this a true second start, where the columns
  // already exist and adding them once more would fail.
  index.reset();
  // Opened again: nothing to add, nothing lost.
  index = LocalIndex::open(dir / "tessaro.db").release_value();
  EXPECT_NE(commands::list_pending_upload_tasks(*index).value().dump().find(R"("sourceIdentity":"i")"),
            std::string::npos);
}

// Registering an id again updates its row without touching created_at. A is created at 10 and B at
// 20; after A's second registration A still carries 10, so it keeps its place ahead of B while its
// path changes to "/a2".
TEST(UploadTasksTest, ReRegisterKeepsFirstCreatedAtAndPlace) {
  Db db;
  ASSERT_TRUE(commands::register_upload_task(*db.index, "A", "/a1", std::nullopt, "r1").ok());
  db.set_created("A", 10);
  ASSERT_TRUE(commands::register_upload_task(*db.index, "B", "/b", std::nullopt, "r2").ok());
  db.set_created("B", 20);
  ASSERT_TRUE(commands::register_upload_task(*db.index, "A", "/a2", std::nullopt, "r3").ok());

  db.index->with_connection([](db::Connection& conn) {
    // A count of 1 rules out a second row for A, and with one row MIN(created_at) is simply that
    // row's own time.
    auto stmt = conn.prepare("SELECT COUNT(*), MIN(created_at) FROM upload_tasks WHERE task_id = 'A'").release_value();
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.int64(0).value(), 1);
    EXPECT_EQ(stmt.int64(1).value(), 10);
  });
  // Offset 2 is the position just after "[{", so the match can only be the first entry of the
  // list.
  EXPECT_EQ(db.pending().find(R"("taskId":"A","localPath":"/a2")"), 2u) << "A stays first";
}

// The outcome is compared exactly, without trimming or folding case: anything other than "failed"
// deletes the row, even the empty text.
TEST(UploadTasksTest, OnlyTheExactFailedOutcomeKeepsTheRow) {
  for (std::string outcome : {"FAILED", " failed", "failed ", "cancelled", "dismissed", ""}) {
    Db db;
    ASSERT_TRUE(commands::register_upload_task(*db.index, "T", "/t", std::nullopt, "r").ok());
    ASSERT_TRUE(commands::settle_upload_task(*db.index, "T", outcome).ok());
    db.index->with_connection([&](db::Connection& conn) {
      // Counts the table itself instead of using pending(), because a row kept as failed would be
      // missing from that listing too and the two cases would look alike.
      auto stmt = conn.prepare("SELECT COUNT(*) FROM upload_tasks").release_value();
      ASSERT_TRUE(stmt.step().value());
      EXPECT_EQ(stmt.int64(0).value(), 0) << "outcome '" << outcome << "' must delete";
    });
  }
  Db db;
  // Settling an id that has no row is not an error and adds nothing to the pending list.
  ASSERT_TRUE(commands::settle_upload_task(*db.index, "never-registered", "failed").ok());
  EXPECT_EQ(db.pending(), "[]");
}

// Without a limit the listing stops at 100 rows, a limit of 0 gives an empty array, and a limit
// above the row count gives them all.
TEST(UploadTasksTest, LocalIndexListingLimitsAndOrder) {
  Db db;
  EXPECT_EQ(commands::list_local_index(*db.index, std::nullopt).value().dump(), "[]");
  db.index->with_connection([](db::Connection& conn) {
    for (int i = 0; i < 120; ++i) {
      auto stmt = conn.prepare(
                          "INSERT INTO file_index (local_path, remote_node_id, size, sha256, state, updated_at) "
                          "VALUES (?1, NULL, 5, 'abc', 'pending', ?2)")
                      .release_value();
      ASSERT_TRUE(stmt.bind(1, "/f" + std::to_string(i)).ok());
      // Row i gets update time i and, as ids count from 1, id i + 1. The last one, i = 119, is
      // therefore "/f119" with id 120, and it must come first in the listing.
      ASSERT_TRUE(stmt.bind(2, std::int64_t{i}).ok());
      ASSERT_TRUE(stmt.run().ok());
    }
  });
  auto all = commands::list_local_index(*db.index, std::nullopt).value();
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(
      all[0].dump(),
      R"({"id":120,"localPath":"/f119","remoteNodeId":null,"size":5,"sha256":"abc","state":"pending","updatedAt":119})");
  EXPECT_EQ(commands::list_local_index(*db.index, 0).value().dump(), "[]");
  EXPECT_EQ(commands::list_local_index(*db.index, 3).value().size(), 3u);
  // UINT64_MAX does not fit SQLite's signed 64-bit integers, yet the call has to succeed and
  // return all 120 rows.
  EXPECT_EQ(commands::list_local_index(*db.index, UINT64_MAX).value().size(), 120u);
}
