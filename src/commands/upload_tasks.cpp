/*
 * Four database commands over the local index: three maintain upload_tasks as a record of
 * unfinished uploads, and one lists file_index. Each command prepares, binds and runs one
 * statement inside the callback it passes to with_connection. Registering puts a row in the
 * pending state and settling takes it out, so the pending listing shows what a restarted program
 * still has to deal with.
 */
#include "commands/upload_tasks.hpp"

#include <limits>

namespace tessaro::commands {

// One upsert serves both first registration and retry. Registered at 100, failed at 150 and
// registered again at 200, a row ends with created_at 100, updated_at 200 and state pending.
Status register_upload_task(LocalIndex& index, const std::string& task_id, const std::string& local_path,
                            const std::optional<std::string>& parent_id, const std::string& client_request_id,
                            const std::optional<UploadSessionNote>& session) {
  auto now = now_unix_secs();
  // Without a session both stay empty, and the conflict update then overwrites any stored values
  // with NULL. A caller that retries and wants to keep a session must pass it again.
  std::optional<std::string> session_id;
  std::optional<std::string> source_identity;
  if (session) {
    session_id = session->session_id;
    source_identity = session->source_identity;
  }
  return index.with_connection([&](db::Connection& conn) -> Status {
    // SQLite accepts ON CONFLICT(task_id) only if the table has a unique or primary key on
    // task_id. created_at is left out of the SET list, which is what preserves the first
    // registration time.
    auto stmt = TRY(conn.prepare(
        "INSERT INTO upload_tasks (task_id, local_path, parent_id, client_request_id, state, created_at, updated_at,"
        " session_id, source_identity)\n"
        "VALUES (?1, ?2, ?3, ?4, 'pending', ?5, ?5, ?6, ?7)\n"
        "ON CONFLICT(task_id) DO UPDATE SET\n"
        "local_path = excluded.local_path,\n"
        "parent_id = excluded.parent_id,\n"
        "client_request_id = excluded.client_request_id,\n"
        "state = 'pending',\n"
        "updated_at = excluded.updated_at,\n"
        "session_id = excluded.session_id,\n"
        "source_identity = excluded.source_identity"));
    TRY(stmt.bind(1, task_id));
    TRY(stmt.bind(2, local_path));
    TRY(stmt.bind_optional(3, parent_id));
    TRY(stmt.bind(4, client_request_id));
    // Parameter 5 fills both created_at and updated_at, so a new row starts with the two equal.
    TRY(stmt.bind(5, now));
    TRY(stmt.bind_optional(6, session_id));
    TRY(stmt.bind_optional(7, source_identity));
    return stmt.run();
  });
}

// The comparison is case-sensitive, so "Failed" deletes the row. A failed row leaves the pending
// listing but keeps its created_at for a later retry; a deleted one starts afresh if its id is
// registered again.
Status settle_upload_task(LocalIndex& index, const std::string& task_id, const std::string& outcome) {
  auto now = now_unix_secs();
  return index.with_connection([&](db::Connection& conn) -> Status {
    if (outcome == "failed") {
      auto stmt = TRY(conn.prepare("UPDATE upload_tasks SET state = 'failed', updated_at = ?2 WHERE task_id = ?1"));
      TRY(stmt.bind(1, task_id));
      TRY(stmt.bind(2, now));
      return stmt.run();
    }
    auto stmt = TRY(conn.prepare("DELETE FROM upload_tasks WHERE task_id = ?1"));
    TRY(stmt.bind(1, task_id));
    return stmt.run();
  });
}

Result<nlohmann::ordered_json> list_pending_upload_tasks(LocalIndex& index) {
  return index.with_connection([&](db::Connection& conn) -> Result<nlohmann::ordered_json> {
    // Times are whole seconds, so tasks registered within the same second come in no guaranteed
    // order.
    auto stmt =
        TRY(conn.prepare("SELECT task_id, local_path, parent_id, client_request_id, session_id, source_identity "
                         "FROM upload_tasks WHERE state = 'pending' ORDER BY created_at ASC"));
    // Starting from an explicit array makes an empty result [] and not null.
    auto rows = nlohmann::ordered_json::array();
    while (TRY(stmt.step())) {
      nlohmann::ordered_json row;
      // ordered_json keeps insertion order, so these assignments fix the key order of the output.
      // Result columns count from 0, while bound parameters count from 1.
      row["taskId"] = TRY(stmt.text(0));
      row["localPath"] = TRY(stmt.text(1));
      auto parent = TRY(stmt.optional_text(2));
      // Both branches are wrapped to give the conditional one type; an absent parent is written as
      // an explicit null, so the key is present in every row.
      row["parentId"] = parent ? nlohmann::ordered_json(*parent) : nlohmann::ordered_json(nullptr);
      row["clientRequestId"] = TRY(stmt.text(3));
      auto session_id = TRY(stmt.optional_text(4));
      auto source_identity = TRY(stmt.optional_text(5));
      row["sessionId"] = session_id ? nlohmann::ordered_json(*session_id) : nlohmann::ordered_json(nullptr);
      row["sourceIdentity"] =
          source_identity ? nlohmann::ordered_json(*source_identity) : nlohmann::ordered_json(nullptr);
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

Result<nlohmann::ordered_json> list_local_index(LocalIndex& index, std::optional<std::uint64_t> limit) {
  // NOTE: SQLite limits are signed; a limit past the signed range lists everything, as it would anyway.
  auto max = limit.value_or(100);
  // The comparison is done unsigned, before the cast: 9223372036854775808 would otherwise turn
  // negative. It becomes 9223372036854775807, while 0 stays 0 and yields an empty array.
  auto bound = max > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(max);
  return index.with_connection([&](db::Connection& conn) -> Result<nlohmann::ordered_json> {
    auto stmt =
        TRY(conn.prepare("SELECT id, local_path, remote_node_id, size, sha256, state, updated_at "
                         "FROM file_index ORDER BY updated_at DESC LIMIT ?1"));
    TRY(stmt.bind(1, bound));
    auto rows = nlohmann::ordered_json::array();
    while (TRY(stmt.step())) {
      nlohmann::ordered_json row;
      row["id"] = TRY(stmt.int64(0));
      row["localPath"] = TRY(stmt.text(1));
      auto remote = TRY(stmt.optional_text(2));
      row["remoteNodeId"] = remote ? nlohmann::ordered_json(*remote) : nlohmann::ordered_json(nullptr);
      row["size"] = TRY(stmt.int64(3));
      row["sha256"] = TRY(stmt.text(4));
      row["state"] = TRY(stmt.text(5));
      row["updatedAt"] = TRY(stmt.int64(6));
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

}  // namespace tessaro::commands
