// Command bodies of the transfer group: cancellable transfers (registry), downloads, part uploads, object
// PUTs and remote reads, preview copies, hashing, path scans, file information, local reads and asset
// admission. Each takes typed arguments and answers a typed value or an AppError whose display text is the
// rejection; the dispatcher parses the arguments and turns results into JSON or raw bytes.
//
// NOTE: g++ 12 destroys an aggregate (or a closure owning strings) twice when it is created inside a
// co_await expression, e.g. `co_await put_part(state, {path, url, ...})`. Inside a coroutine, build the
// argument struct in a named variable and pass it with std::move.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error/result.hpp"
#include "runtime/runtime.hpp"
#include "transfer/download.hpp"
#include "transfer/path_scan.hpp"
#include "transfer/upload_source.hpp"

namespace tessaro {
struct AppState;
}

namespace tessaro::commands {

// Bytes that travel as a raw IPC body (application/octet-stream), not as JSON.
struct RawBytes {
  std::string bytes;
};

struct TaskIdArgs {  // {taskId}
  std::string task_id;
};
struct UploadAttemptArgs {  // {taskId, attemptId}
  std::string task_id;
  std::string attempt_id;
};
struct DownloadFileArgs {  // {url, dest, taskId}
  std::string url;
  std::string dest;
  std::string task_id;
};
struct PutPartArgs {  // {path, url, start, end, taskId, attemptId, identity?}
  std::string path;
  std::string url;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string task_id;
  std::string attempt_id;
  std::optional<std::string> identity;  // the file as hashed by a snapshot: see transfer::PartUpload
};
struct HashFileArgs {  // {path, taskId, snapshot?}
  std::string path;
  std::string task_id;
  bool snapshot = false;  // true: answer transfer::SourceSnapshot (snapshot_file), else the digest text
};
// The one command without a JSON object: the raw request body and two request headers.
struct PutObjectBytesArgs {
  std::optional<RawBytes> body;             // none: the request carried JSON instead of raw bytes
  std::optional<std::string> put_url;       // header "x-put-url" as received, none when absent
  std::optional<std::string> content_type;  // header "x-content-type" as received, none when absent
};
struct ReadRemoteRangeArgs {  // {url, start, end}, end inclusive
  std::string url;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
struct ReadRemoteBytesArgs {  // {url, maxBytes}
  std::string url;
  std::uint64_t max_bytes = 0;
};
struct DownloadPreviewSourceArgs {  // {url, fileName, taskId?}
  std::string url;
  std::string file_name;
  // Key under which cancel_download stops the copy; none: the copy is stopped only when it stalls.
  std::optional<std::string> task_id;
  // Below this many bytes per `stall_window`, the copy is stopped (tests shorten the window).
  std::uint64_t min_bytes_per_window = 64 * 1024;
  std::chrono::milliseconds stall_window{30'000};
};
struct PathArgs {  // {path}: remove_preview_source, allow_asset_read
  std::string path;
};
struct FileInfoArgs {  // {path, noFollow?}
  std::string path;
  bool no_follow = false;  // true: the path is opened as transfer::open_source does, no link followed
};
struct ReadFileBytesArgs {  // {path, maxBytes}
  std::string path;
  std::uint64_t max_bytes = 0;
};
struct ScanUploadPathsArgs {  // {paths}
  std::vector<std::string> paths;
};

// Seams to the framework layer.
// Emits "download-progress" with the payload to_json(progress) to every window.
using ProgressEmitter = std::function<void(const transfer::DownloadProgress&)>;
// Adds one literal path (never a pattern) to the asset scope; an error's display text is the scope's reason.
using AssetScopeAdmit = std::function<Status(const std::filesystem::path&)>;

// ---- transfer registry: resolve null, never reject ----
rt::Task<void> cancel_download(AppState& state, TaskIdArgs args);
rt::Task<void> finish_download(AppState& state, TaskIdArgs args);
rt::Task<void> cancel_upload(AppState& state, TaskIdArgs args);
rt::Task<void> finish_upload(AppState& state, TaskIdArgs args);
rt::Task<void> cancel_upload_attempt(AppState& state, UploadAttemptArgs args);
rt::Task<void> finish_upload_part(AppState& state, UploadAttemptArgs args);

// ---- network ----
rt::Task<Status> download_file(AppState& state, DownloadFileArgs args, ProgressEmitter emit);
rt::Task<Result<std::string>> put_part(AppState& state, PutPartArgs args);  // the ETag
rt::Task<Status> put_object_bytes(AppState& state, PutObjectBytesArgs args);
rt::Task<Result<RawBytes>> read_remote_range(AppState& state, ReadRemoteRangeArgs args);
rt::Task<Result<RawBytes>> read_remote_bytes(AppState& state, ReadRemoteBytesArgs args);
// `temp_root` is the per-user private temporary folder; the same for both preview commands within a run.
rt::Task<Result<std::string>> download_preview_source(AppState& state, DownloadPreviewSourceArgs args,
                                                      std::filesystem::path temp_root);  // the copy's path
rt::Task<Status> remove_preview_source(AppState& state, PathArgs args, std::filesystem::path temp_root);

// ---- local files ----
rt::Task<Result<std::string>> hash_file(AppState& state, HashFileArgs args);  // 64 lower-case hex digits
// hash_file with `snapshot`: the file opened without following links, hashed, and described from the same
// descriptor.
rt::Task<Result<transfer::SourceSnapshot>> snapshot_file(AppState& state, HashFileArgs args);
// Resolves with the ScanResult's JSON text, written on the blocking pool as the walk goes.
rt::Task<Result<std::string>> scan_upload_paths(AppState& state, ScanUploadPathsArgs args);
rt::Task<Result<transfer::FileInfo>> file_info(AppState& state, FileInfoArgs args);
rt::Task<Result<RawBytes>> read_file_bytes(AppState& state, ReadFileBytesArgs args);
rt::Task<Status> allow_asset_read(AppState& state, PathArgs args, AssetScopeAdmit admit);

// JSON answers, keys in their specified order.
nlohmann::ordered_json to_json(const transfer::FileInfo& info);
nlohmann::ordered_json to_json(const transfer::SourceSnapshot& snapshot);
// The document form of a collected scan (transfer::scan_paths); the command answers with the same text.
nlohmann::ordered_json to_json(const transfer::ScanResult& result);
nlohmann::ordered_json to_json(const transfer::DownloadProgress& progress);

}  // namespace tessaro::commands
