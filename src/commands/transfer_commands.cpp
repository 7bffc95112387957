/*
 * Turns typed command arguments into calls on the transfer, hashing and scan code, as coroutines
 * that hold AppState by reference and so must end before it does. Downloads, preview copies and
 * hashing subscribe to the shared registry under a key before they start; a cancel command that
 * names the same key reaches them from another call. Network work is awaited directly, while work
 * on the local disk is moved to the blocking pool. The `to_json` overloads at the end shape the
 * answers.
 */
#include "commands/transfer_commands.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hasher/sha256_file.hpp"
#include "state/app_state.hpp"
#include "transfer/local_read.hpp"
#include "transfer/mime.hpp"
#include "transfer/object_io.hpp"
#include "transfer/part_upload.hpp"
#include "transfer/preview_folder.hpp"
#include "transfer/registry.hpp"
#include "transfer/scan_answer.hpp"

namespace tessaro::commands {
namespace {

// Keeps line breaks, other control characters and non-ASCII bytes out of values meant for a
// request. An empty value passes, so a caller that needs one present has to test that itself.
bool is_visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

// Runs blocking work; a job that ends abnormally (throws) becomes the error `abnormal` makes of its text.
template <class Fn, class OnAbnormalEnd>
auto run_job(Fn fn, OnAbnormalEnd abnormal) -> rt::Task<std::invoke_result_t<Fn>> {
  // The await has to stand inside the try, since the job's exception is rethrown there. Only
  // std::exception is turned into an error; anything else thrown leaves the task. What `abnormal`
  // returns must convert to the job's own result type.
  try {
    co_return co_await rt::run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    co_return abnormal(std::string(e.what()));
  }
}

AppError as_io(std::string what) { return AppError::io(std::move(what)); }

// With a null buffer realpath allocates the result, which is copied and then released with free. A
// path that does not resolve gives nullopt.
std::optional<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Numbers the copies started without a task id, so that two running at once never share a registry
// key. The increment comes first: the first number is 1.
std::atomic<std::uint64_t> preview_copy_serial{0};

// Sets the copy's key once a window passes in which fewer than `min_bytes` arrived, and then waits: the copy
// ends on that cancel (deleting its partial file), and its end cancels this wait.
rt::Task<void> watch_copy_speed(transfer::TransferRegistry& transfers, std::string key,
                                std::shared_ptr<std::atomic<std::uint64_t>> received,
                                std::shared_ptr<std::atomic<bool>> stalled, std::uint64_t min_bytes,
                                std::chrono::milliseconds window) {
  std::uint64_t before = 0;
  for (;;) {
    co_await rt::sleep(window);
    const auto now = received->load();
    // `received` is a running total, so each window is judged by its growth. With 65536 bytes per
    // window, totals of 100000 and then 150000 pass the first check and fail the second, as only
    // 50000 arrived. The first window starts from zero and includes the time taken to connect.
    if (now - before < min_bytes) break;
    before = now;
  }
  // Stored before the cancel, so that the flag is already up when the copy ends and its caller
  // asks why.
  stalled->store(true);
  co_await transfers.cancel(std::move(key));
  // Returning here would let the watch finish the race first, while download_preview_source reads
  // the copy's result from index 0.
  for (;;) co_await rt::sleep(window);
}

}  // namespace

// ---- transfer registry ----

rt::Task<void> cancel_download(AppState& state, TaskIdArgs args) {
  co_await state.transfers->cancel(std::move(args.task_id));
}

rt::Task<void> finish_download(AppState& state, TaskIdArgs args) {
  co_await state.transfers->finish(std::move(args.task_id));
}

rt::Task<void> cancel_upload(AppState& state, TaskIdArgs args) {
  co_await state.transfers->cancel(std::move(args.task_id));
}

// Uploads end through the registry's finish_upload, where downloads and single parts use finish.
rt::Task<void> finish_upload(AppState& state, TaskIdArgs args) {
  co_await state.transfers->finish_upload(std::move(args.task_id));
}

rt::Task<void> cancel_upload_attempt(AppState& state, UploadAttemptArgs args) {
  // The key is built from both ids, so the cancel is aimed at one attempt; finish_upload_part must
  // build it the same way to reach the same entry.
  co_await state.transfers->cancel(transfer::TransferRegistry::part_key(args.task_id, args.attempt_id));
}

rt::Task<void> finish_upload_part(AppState& state, UploadAttemptArgs args) {
  co_await state.transfers->finish(transfer::TransferRegistry::part_key(args.task_id, args.attempt_id));
}

// ---- network ----

rt::Task<Status> download_file(AppState& state, DownloadFileArgs args, ProgressEmitter emit) {
  // The id is passed on without a move because the throttle below still needs it.
  auto cancel = co_await state.transfers->subscribe(args.task_id);
  transfer::ProgressThrottle throttle(args.task_id, std::move(emit));
  // The throttle is passed by reference to keep its state in one object. It lives in this
  // coroutine's frame, which stays until the awaited download has ended.
  co_return co_await transfer::download_to_file(*state.http_client, std::move(args.url), std::move(args.dest),
                                                std::move(cancel), std::ref(throttle));
}

rt::Task<Result<std::string>> put_part(AppState& state, PutPartArgs args) {
  // NOTE: g++ 12 mis-destroys aggregates (and closures owning strings) created inside a co_await
  // expression: such arguments are built into a named variable first, here and below.
  transfer::PartUpload part{
      std::move(args.path),       std::move(args.url),     args.start, args.end, std::move(args.task_id),
      std::move(args.attempt_id), std::move(args.identity)};
  co_return co_await transfer::upload_part(*state.http_client, *state.transfers, std::move(part));
}

// The checks run in order and the first that fails names the error. A header that is absent and
// one with a forbidden character give the same text.
rt::Task<Status> put_object_bytes(AppState& state, PutObjectBytesArgs args) {
  if (!args.body) co_return AppError::other("预览对象必须以二进制传入");
  if (!args.put_url || !is_visible_ascii_or_tab(*args.put_url)) co_return AppError::other("缺少请求头 x-put-url");
  if (!args.content_type || !is_visible_ascii_or_tab(*args.content_type))
    co_return AppError::other("缺少请求头 x-content-type");
  co_return co_await transfer::put_object(*state.http_client, std::move(*args.put_url), std::move(*args.content_type),
                                          std::move(args.body->bytes));
}

rt::Task<Result<RawBytes>> read_remote_range(AppState& state, ReadRemoteRangeArgs args) {
  auto bytes = co_await transfer::read_range(*state.http_client, std::move(args.url), args.start, args.end);
  if (!bytes) co_return bytes.release_error();
  co_return RawBytes{bytes.release_value()};
}

rt::Task<Result<RawBytes>> read_remote_bytes(AppState& state, ReadRemoteBytesArgs args) {
  auto bytes = co_await transfer::read_capped(*state.http_client, std::move(args.url), args.max_bytes);
  if (!bytes) co_return bytes.release_error();
  co_return RawBytes{bytes.release_value()};
}

// The name is checked and the folder made ready before the registry is touched, so those early
// failures leave no key behind. After that the copy races its stall watch, and the key is released
// before the outcome is looked at.
rt::Task<Result<std::string>> download_preview_source(AppState& state, DownloadPreviewSourceArgs args,
                                                      std::filesystem::path temp_root) {
  auto name = transfer::preview_file_name(args.file_name);
  if (!name) co_return AppError::other("临时文件名无效");
  auto folder = transfer::preview_folder(temp_root);
  auto ready = co_await run_job([&folder] { return transfer::ensure_preview_folder(folder); }, as_io);
  if (!ready) co_return ready.release_error();
  const std::string path = (folder / *name).native();

  // The copy runs under a key of the registry: the caller's task id (cancel_download stops it) or one of its
  // own, which only the stall watch sets.
  const std::string key = args.task_id.value_or(fmt::format("preview-copy:{}", ++preview_copy_serial));
  auto cancel = co_await state.transfers->subscribe(key);
  // Both values are shared rather than plain locals, so the callback and the watch each keep what
  // they use alive.
  auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto stalled = std::make_shared<std::atomic<bool>>(false);
  transfer::ProgressCallback progress = [received](std::uint64_t downloaded, std::optional<std::uint64_t>) {
    received->store(downloaded);
  };
  // NOTE: both tasks are made before the co_await (see put_part).
  auto copying =
      transfer::download_to_file(*state.http_client, std::move(args.url), path, std::move(cancel), std::move(progress),
                                 transfer::DownloadOptions{.keep_partial_on_failure = false});
  auto watching =
      watch_copy_speed(*state.transfers, key, received, stalled, args.min_bytes_per_window, args.stall_window);
  auto raced = co_await (std::move(copying) || std::move(watching));
  // Reached for a failed or cancelled copy as well as a finished one, so the key does not stay
  // registered.
  co_await state.transfers->finish(key);
  auto copied = std::move(std::get<0>(raced));
  // A stall and a caller's cancel both stop the copy through the same key; the flag tells them
  // apart. It is consulted only for a failed copy, so one that completes just as the watch fires
  // still counts as a success.
  if (!copied) co_return stalled->load() ? AppError::other("预览副本下载停滞") : copied.release_error();
  co_return transfer::utf8_lossy(path);
}

rt::Task<Status> remove_preview_source(AppState&, PathArgs args, std::filesystem::path temp_root) {
  // Derived from `temp_root` exactly as in download_preview_source; a different root would look
  // for the copy in another folder.
  auto folder = transfer::preview_folder(temp_root);
  co_return co_await run_job([&] { return transfer::remove_preview_file(folder, args.path); }, as_io);
}

// ---- local files ----

rt::Task<Result<std::string>> hash_file(AppState& state, HashFileArgs args) {
  auto cancel = co_await state.transfers->subscribe(args.task_id);
  // The job runs on another thread and polls `cancel` through references into this frame. They
  // hold because the coroutine stays suspended until the job has ended.
  co_return co_await run_job([&] { return hasher::sha256_file(args.path, [&cancel] { return cancel.is_set(); }); },
                             [](const std::string& what) { return AppError::other("哈希任务失败：" + what); });
}

rt::Task<Result<transfer::SourceSnapshot>> snapshot_file(AppState& state, HashFileArgs args) {
  // Subscribes under the plain task id just as hash_file does, so either form of hashing is
  // cancelled by the same command.
  auto cancel = co_await state.transfers->subscribe(args.task_id);
  co_return co_await run_job(
      [&] { return transfer::snapshot_source(args.path, [&cancel] { return cancel.is_set(); }); },
      [](const std::string& what) { return AppError::other("哈希任务失败：" + what); });
}

rt::Task<Result<std::string>> scan_upload_paths(AppState&, ScanUploadPathsArgs args) {
  co_return co_await run_job([&] { return transfer::scan_answer_text(args.paths); },
                             [](const std::string& what) { return AppError::other("目录扫描失败：" + what); });
}

rt::Task<Result<transfer::FileInfo>> file_info(AppState&, FileInfoArgs args) {
  co_return co_await run_job([&] { return transfer::file_info_blocking(args.path, args.no_follow); }, as_io);
}

rt::Task<Result<RawBytes>> read_file_bytes(AppState&, ReadFileBytesArgs args) {
  auto bytes = co_await run_job([&] { return transfer::read_file_capped(args.path, args.max_bytes); }, as_io);
  if (!bytes) co_return bytes.release_error();
  co_return RawBytes{bytes.release_value()};
}

rt::Task<Status> allow_asset_read(AppState&, PathArgs args, AssetScopeAdmit admit) {
  auto denied = [](const AppError& error) { return AppError::other("ASSET_SCOPE_DENIED: " + error_text(error)); };
  // The path as passed is admitted before any resolving, which is why the later exits without a
  // resolved target can still report success.
  if (auto admitted = admit(std::filesystem::path(args.path)); !admitted) co_return denied(admitted.error());
  // The resolved target is admitted too, so a link and the file it names load alike. A path that cannot be
  // resolved (missing file) stays admitted as passed.
  std::optional<std::string> canonical;
  try {
    canonical = co_await rt::run_blocking([&] { return canonical_path(args.path); });
  } catch (const std::exception&) {
    // A job that throws is treated like a path that does not resolve.
    co_return Status{};
  }
  if (!canonical) co_return Status{};
  if (auto admitted = admit(std::filesystem::path(*canonical)); !admitted) co_return denied(admitted.error());
  co_return Status{};
}

// ---- JSON ----

namespace {

// The fields a picked file and a file of a scan share, in the order the page reads them.
template <class File>
nlohmann::ordered_json file_fields(const File& file) {
  // ordered_json keeps insertion order, so the order of these statements is the order of the keys;
  // fields added by a caller come after them.
  nlohmann::ordered_json out;
  out["path"] = file.path;
  out["name"] = file.name;
  out["size"] = file.size;
  // An unknown type is written as an explicit null, so the key is present either way. Both
  // branches are wrapped because the conditional needs one common type.
  out["mimeType"] = file.mime_type ? nlohmann::ordered_json(*file.mime_type) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const transfer::FileInfo& info) {
  nlohmann::ordered_json out = file_fields(info);
  out["realPath"] = info.real_path;
  out["identity"] = info.identity;
  return out;
}

nlohmann::ordered_json to_json(const transfer::SourceSnapshot& snapshot) {
  nlohmann::ordered_json out;
  out["sha256"] = snapshot.sha256;
  out["size"] = snapshot.size;
  out["identity"] = snapshot.identity;
  return out;
}

nlohmann::ordered_json to_json(const transfer::ScanResult& result) {
  // Created as an array outright: a default-constructed value is null, and a scan without files
  // would then answer null instead of [].
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& entry : result.files) {
    nlohmann::ordered_json item = file_fields(entry);
    item["relativePath"] = entry.relative_path;
    item["realPath"] = entry.real_path;
    files.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["files"] = std::move(files);
  out["directories"] = result.directories;
  out["skipped"] = result.skipped;
  return out;
}

nlohmann::ordered_json to_json(const transfer::DownloadProgress& progress) {
  nlohmann::ordered_json out;
  out["taskId"] = progress.task_id;
  out["downloaded"] = progress.downloaded;
  // Without a known total the key stays and holds null, which a reader can tell from a total of 0.
  out["total"] = progress.total ? nlohmann::ordered_json(*progress.total) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace tessaro::commands
