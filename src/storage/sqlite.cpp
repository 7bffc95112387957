/*
 * Wraps SQLite's C handles in move-only owners and turns its result codes into Db errors. A
 * connection compiles SQL into a statement, which is bound, stepped row by row and read by column,
 * each failure coming back as a value rather than an exception. Statements borrow the connection's
 * handle, so they must be destroyed before it closes: sqlite3_close refuses while one is
 * unfinalized. The damage check stands apart and works on its own short-lived read-only handle.
 */
#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace tessaro::db {
namespace {

// With a handle the text is the connection's latest error, so call this before another SQLite call
// on that connection replaces it. Without one, only the generic text for the code is available.
AppError db_error(sqlite3* db, int code, std::string_view what) {
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return AppError::db(fmt::format("{}: {} (code {})", what, message ? message : "?", code));
}

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    case SQLITE_NULL: return "NULL";
  }
  return "?";
}

}  // namespace

// Emptying the source leaves one owner, so the compiled statement is finalized once.
Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

AppError Statement::error(std::string_view what) const { return db_error(db_, sqlite3_errcode(db_), what); }

Status Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away before the
  // statement is stepped. The explicit length means the view needs no terminator.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return error("bind");
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return error("bind");
  return {};
}

Status Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return error("bind");
  return {};
}

// An empty string stays empty TEXT and only nullopt becomes NULL, the same distinction
// optional_text makes when reading.
Status Statement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return db_error(db_, rc, "step");
}

// Rows that do turn up are stepped over and dropped; the first error ends the loop through TRY.
Status Statement::run() {
  while (TRY(step())) {
  }
  return {};
}

Result<std::string> Statement::text(int column) const {
  // The type is read before the value because sqlite3_column_text may convert the column, after
  // which its reported type is undefined.
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT)
    return AppError::db(fmt::format("column {}: expected TEXT, found {}", column, storage_class(type)));
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The pointer is valid only until the next step or finalize, hence the copy. Taking the byte
  // count keeps embedded NULs.
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>();
  return std::optional<std::string>(TRY(text(column)));
}

Result<std::int64_t> Statement::int64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER)
    return AppError::db(fmt::format("column {}: expected INTEGER, found {}", column, storage_class(type)));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<Connection> Connection::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves serialization to the caller: LocalIndex does it by running each use under its
  // own lock.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    auto err = db_error(db, rc, "open");
    // A failed open usually still yields a handle that must be closed, and its message has to be
    // copied out first.
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_) sqlite3_close(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled; the null last argument discards where the
  // rest begins.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return db_error(db_, rc, "prepare");
  return Statement(db_, stmt);
}

Status Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    auto err = AppError::db(fmt::format("exec: {} (code {})", message ? message : sqlite3_errstr(rc), rc));
    sqlite3_free(message);
    return err;
  }
  return {};
}

Status Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return db_error(db_, rc, "busy_timeout");
  return {};
}

bool is_damaged_database(const std::filesystem::path& file, std::string& message) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // The low byte is the primary code, so extended variants match too: 267 & 0xff is 11,
  // SQLITE_CORRUPT.
  auto damaged = [](int code) { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; };
  if (rc != SQLITE_OK) {
    message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return damaged(rc);
  }
  std::string first_problem;
  char* error = nullptr;
  // Opening does not read the contents, so a file that is no database first shows here. The check
  // yields "ok" or a problem description as a row.
  rc = sqlite3_exec(
      db, "PRAGMA quick_check(1)",
      [](void* out, int columns, char** values, char**) {
        if (columns > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
        return 0;
      },
      &first_problem, &error);
  bool result = false;
  if (rc != SQLITE_OK) {
    message = error ? error : sqlite3_errstr(rc);
    // A busy or unreadable file fails here with another code and stays not damaged, though its
    // message is still reported.
    result = damaged(rc);
  } else if (first_problem != "ok") {
    message = first_problem;
    result = true;
  }
  sqlite3_free(error);
  sqlite3_close(db);
  return result;
}

}  // namespace tessaro::db
