// A thin layer over SQLite: a connection, prepared statements with bound parameters, and typed column
// reads that refuse a stored value of the wrong type instead of converting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tessaro::db {

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  Status bind(int index, std::string_view text);
  Status bind(int index, std::int64_t value);
  Status bind_null(int index);
  Status bind_optional(int index, const std::optional<std::string>& text);

  // Advances: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows to completion.
  Status run();

  // Columns are 0-based. A column of another storage class than asked is a Db error.
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> int64(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  AppError error(std::string_view what) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  // Opens read-write, creating the file, with URI names, no library mutex and extended result codes.
  static Result<Connection> open(const std::filesystem::path& file);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  Result<Statement> prepare(std::string_view sql);
  // Runs one or more statements without parameters or results.
  Status exec(std::string_view sql);
  Status set_busy_timeout(int milliseconds);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Whether SQLite itself calls the file damaged or not a database: opened read-only, its schema read and its
// first problem looked for (PRAGMA quick_check(1)). SQLite's own message goes to `message`. A file that is
// missing, cannot be opened or read, or is busy is not called damaged: moving it aside would lose a good one.
bool is_damaged_database(const std::filesystem::path& file, std::string& message);

}  // namespace tessaro::db
