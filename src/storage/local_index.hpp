// LocalIndex: the program's small local store, one SQLite file (tessaro.db) in the app data folder.
// Holds app_meta (key/value settings), upload_tasks (unfinished upload intents) and file_index (listed,
// never written). One connection behind one mutex, held for exactly one statement.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"
#include "storage/sqlite.hpp"

namespace tessaro {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier. Every stored time uses it.
std::int64_t now_unix_secs();

class LocalIndex {
 public:
  // Opens or creates the file, sets the busy timeout, WAL and NORMAL sync, measures existed_before,
  // then creates missing tables and indexes.
  static Result<std::shared_ptr<LocalIndex>> open(const std::filesystem::path& file);
  // As open; but when that fails and SQLite calls the file damaged or not a database, the file is moved aside
  // (kept beside it as "<name>.damaged-<UTC time>", with its -wal and -shm files) and a fresh one is created,
  // with a WARN record. Any other failure (permissions, a busy file, a full disk) is returned as it is.
  static Result<std::shared_ptr<LocalIndex>> open_or_replace_damaged(const std::filesystem::path& file);

  // True when the file already carried a schema (or AUTOINCREMENT rows) before this start created one.
  bool existed_before() const { return existed_before_; }

  Result<std::optional<std::string>> get_meta(std::string_view key);
  // Inserts the key, or updates its value and updated_at.
  Status set_meta(std::string_view key, std::string_view value);

  // Runs `fn(db::Connection&)` with the connection lock held: one statement (with its rows read), then
  // the lock is released. Never wait on anything inside `fn`.
  template <class Fn>
  auto with_connection(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(conn_);
  }

 private:
  LocalIndex(db::Connection conn, bool existed_before) : conn_(std::move(conn)), existed_before_(existed_before) {}

  std::mutex mutex_;
  db::Connection conn_;
  bool existed_before_;
};

}  // namespace tessaro
