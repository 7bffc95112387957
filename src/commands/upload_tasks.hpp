// Upload intents (upload_tasks) and the local index listing (file_index): the four database commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "error/result.hpp"
#include "storage/local_index.hpp"

namespace tessaro::commands {

// The upload session a run has opened for the file, and the file's identity when it was hashed
// (transfer::source_identity): after a restart, a file no longer that one has its session aborted.
struct UploadSessionNote {
  std::string session_id;
  std::string source_identity;
};

// Records (or re-opens as pending) the upload `task_id`; a known id keeps its first created_at. The record
// keeps `session` as given: none forgets the one an earlier run noted.
Status register_upload_task(LocalIndex& index, const std::string& task_id, const std::string& local_path,
                            const std::optional<std::string>& parent_id, const std::string& client_request_id,
                            const std::optional<UploadSessionNote>& session = std::nullopt);

// "failed" (exactly) marks the row failed; any other outcome deletes it. An unknown id changes nothing.
Status settle_upload_task(LocalIndex& index, const std::string& task_id, const std::string& outcome);

// Pending uploads, oldest registration first: [{taskId, localPath, parentId, clientRequestId, sessionId,
// sourceIdentity}], the last two null when no session was noted.
Result<nlohmann::ordered_json> list_pending_upload_tasks(LocalIndex& index);

// file_index rows, most recently updated first, at most `limit` (default 100).
Result<nlohmann::ordered_json> list_local_index(LocalIndex& index, std::optional<std::uint64_t> limit);

}  // namespace tessaro::commands
