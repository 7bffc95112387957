#include "storage/local_index.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace tessaro {
namespace {

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS file_index (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  local_path TEXT NOT NULL UNIQUE,
  remote_node_id TEXT,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_file_index_state ON file_index(state);
CREATE INDEX IF NOT EXISTS idx_file_index_remote ON file_index(remote_node_id);
CREATE TABLE IF NOT EXISTS app_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS upload_tasks (
  task_id TEXT PRIMARY KEY,
  local_path TEXT NOT NULL,
  parent_id TEXT,
  client_request_id TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  session_id TEXT,
  source_identity TEXT
);
CREATE INDEX IF NOT EXISTS idx_upload_tasks_state ON upload_tasks(state);
)sql";

// Columns added to upload_tasks after its first release: a file made before them gets them, empty.
constexpr std::string_view kUploadTaskColumnsAdded[] = {"session_id", "source_identity"};

Status add_missing_upload_task_columns(db::Connection& conn) {
  std::vector<std::string> present;
  {
    auto stmt = TRY(conn.prepare("PRAGMA table_info(upload_tasks)"));
    while (TRY(stmt.step())) present.push_back(TRY(stmt.text(1)));
  }
  for (auto column : kUploadTaskColumnsAdded) {
    if (std::find(present.begin(), present.end(), column) != present.end()) continue;
    // NOTE: the column names are this file's constants, never outside input.
    TRY(conn.exec(fmt::format("ALTER TABLE upload_tasks ADD COLUMN {} TEXT", column)));
  }
  return {};
}

// A single integer from a one-row query; any failure is a value, not an error (the measure cannot fail).
std::optional<std::int64_t> single_integer(db::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt.ok()) return std::nullopt;
  auto row = stmt->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto value = stmt->int64(0);
  if (!value.ok()) return std::nullopt;
  return *value;
}

bool measure_existed_before(db::Connection& conn) {
  // NOTE: sqlite_sequence only exists once an AUTOINCREMENT table does; its absence means a sum of 0.
  auto sequence_sum = single_integer(conn, "SELECT COALESCE(SUM(seq),0) FROM sqlite_sequence").value_or(0);
  auto schema_version = single_integer(conn, "PRAGMA schema_version");
  return schema_version && *schema_version + sequence_sum > 0;
}

// "20261216T234501Z": the time a damaged file was moved aside, in its new name.
std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// Moves the file and its -wal and -shm companions aside under one new name; answers the main file's. The main
// file goes first: should a later rename fail, what moved is put back, so the database is never left without
// its write-ahead log (nor a fresh file beside an old log).
Result<std::filesystem::path> move_aside(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  static constexpr std::string_view kSuffixes[] = {"", "-wal", "-shm"};
  std::string base = file.string() + ".damaged-" + utc_stamp();
  std::string target = base;
  auto taken = [](const std::string& name) {
    std::error_code ec;
    for (auto suffix : kSuffixes)
      if (fs::exists(fs::symlink_status(name + std::string(suffix), ec))) return true;
    return false;
  };
  for (int n = 1; taken(target); ++n) target = fmt::format("{}-{}", base, n);
  // NOTE: the write-ahead log goes too: left behind, SQLite could replay its pages into the fresh file.
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (auto suffix : kSuffixes) {
    fs::path from = file.string() + std::string(suffix);
    fs::path to = target + std::string(suffix);
    std::error_code ec;
    if (!suffix.empty() && !fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, to, ec);
    if (ec) {
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        std::error_code back;
        fs::rename(it->second, it->first, back);
        if (back)
          log::warn(log::target::app, "本地数据库文件未能放回原处",
                    {{"file", it->first.string()}, {"kept_as", it->second.string()}, {"error", back.message()}});
      }
      return AppError::io(ec, fmt::format("move {} aside", from.string()));
    }
    moved.emplace_back(std::move(from), std::move(to));
  }
  return fs::path(target);
}

}  // namespace

std::int64_t now_unix_secs() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() > 0 ? secs.count() : 0;
}

Result<std::shared_ptr<LocalIndex>> LocalIndex::open(const std::filesystem::path& file) {
  auto opened = [&]() -> Result<std::shared_ptr<LocalIndex>> {
    auto conn = TRY(db::Connection::open(file));
    TRY(conn.set_busy_timeout(5000));
    TRY(conn.exec("PRAGMA journal_mode = WAL"));
    TRY(conn.exec("PRAGMA synchronous = NORMAL"));
    bool existed_before = measure_existed_before(conn);
    TRY(conn.exec(kSchema));
    TRY(add_missing_upload_task_columns(conn));
    return std::shared_ptr<LocalIndex>(new LocalIndex(std::move(conn), existed_before));
  }();
  if (opened.ok()) return opened;
  // The log and a failed start's dialog say which file SQLite spoke of.
  const auto& error = opened.error();
  return AppError::db(fmt::format("{}: {}", file.string(), error.source_text().value_or(error.text())));
}

Result<std::shared_ptr<LocalIndex>> LocalIndex::open_or_replace_damaged(const std::filesystem::path& file) {
  auto opened = open(file);
  if (opened.ok()) return opened;
  std::string sqlite_message;
  if (!db::is_damaged_database(file, sqlite_message)) return opened;
  auto moved = TRY(move_aside(file));
  log::warn(log::target::app, "本地数据库已损坏，已移到一旁并新建",
            {{"file", file.string()}, {"moved_to", moved.string()}, {"error", sqlite_message}});
  return open(file);
}

Result<std::optional<std::string>> LocalIndex::get_meta(std::string_view key) {
  return with_connection([&](db::Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = TRY(conn.prepare("SELECT value FROM app_meta WHERE key = ?1"));
    TRY(stmt.bind(1, key));
    if (!TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(TRY(stmt.text(0)));
  });
}

Status LocalIndex::set_meta(std::string_view key, std::string_view value) {
  return with_connection([&](db::Connection& conn) -> Status {
    auto stmt =
        TRY(conn.prepare("INSERT INTO app_meta (key, value, updated_at) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at"));
    TRY(stmt.bind(1, key));
    TRY(stmt.bind(2, value));
    TRY(stmt.bind(3, now_unix_secs()));
    return stmt.run();
  });
}

}  // namespace tessaro
