#include "transfer/part_upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <cerrno>

#include "net/http_client.hpp"
#include "transfer/registry.hpp"
#include "transfer/upload_source.hpp"

namespace tessaro::transfer {
namespace {

constexpr const char* kCancelled = "上传已取消";

AppError errno_error(std::string_view what) {
  return AppError::io(std::error_code(errno, std::system_category()), what);
}

// Blocking: the part must lie inside a readable regular file before anything is sent.
Status check_part_source(const std::string& path, std::uint64_t end) {
  // NOTE: O_NONBLOCK: a pipe without writer in the file's place must not hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno_error("open part source");
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return AppError::io(std::error_code(saved, std::system_category()), "part source metadata");
  if (!S_ISREG(st.st_mode)) return AppError::io("part source is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) < end) return AppError::io("file ends before the part does");
  return {};
}

// Completes on the first set of the signal. A close (the key was removed) drops the signal from the race:
// the wait then lasts until the race ends some other way.
rt::Task<void> until_set(CancelSubscription& cancel) {
  if (!co_await cancel.changed()) {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
}

bool is_visible_ascii_or_tab(std::string_view value) {
  for (unsigned char c : value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

}  // namespace

AppError missing_etag_error() {
  return AppError::other("对象存储未返回 ETag（请检查 R2 桶 CORS 是否 exposeHeaders: ETag）");
}

rt::Task<Result<std::string>> upload_part(net::HttpClient& client, TransferRegistry& registry, PartUpload part) {
  auto task_cancel = co_await registry.subscribe(part.task_id);
  auto attempt_cancel = co_await registry.subscribe(TransferRegistry::part_key(part.task_id, part.attempt_id));
  auto is_cancelled = [&] { return task_cancel.is_set() || attempt_cancel.is_set(); };
  if (is_cancelled()) co_return AppError::other(kCancelled);

  // NOTE: a reversed range would wrap the length around; refuse it before touching the file.
  if (part.end < part.start) co_return AppError::other("分片范围无效");

  // With an identity, the file hashed is the one read: kept open until the request has opened its body.
  std::optional<SourceFile> opened_source;
  Status source = Status{};
  try {
    source = co_await rt::run_blocking([&part, &opened_source]() -> Status {
      if (!part.identity) return check_part_source(part.path, part.end);
      auto file = open_source_as(part.path, *part.identity);
      if (!file) return file.release_error();
      opened_source.emplace(file.release_value());
      return {};
    });
  } catch (const std::exception& e) {
    co_return AppError::other(fmt::format("读取分片失败：{}", e.what()));
  }
  if (!source) co_return source.release_error();
  if (is_cancelled()) co_return AppError::other(kCancelled);

  net::Request request;
  request.method = "PUT";
  request.url = std::move(part.url);
  request.body = net::FileRange{part.path, part.start, part.end - part.start, opened_source ? opened_source->fd() : -1};

  // NOTE: the response head is all that counts; the body is never read and goes with the stream.
  auto raced = co_await (client.open(std::move(request)) || until_set(task_cancel) || until_set(attempt_cancel));
  if (raced.index() != 0) co_return AppError::other(kCancelled);
  auto opened = std::move(std::get<0>(raced));
  if (!opened) co_return upload_network_error(opened.release_error());
  const auto& head = opened.value()->head();
  if (head.status < 200 || head.status > 299)
    co_return AppError::other(fmt::format("UPLOAD_PART_FAILED:{}:分片上传失败", head.status));
  auto etag = head.headers.get("etag");
  if (!etag || !is_visible_ascii_or_tab(*etag)) co_return missing_etag_error();
  co_return std::move(*etag);
}

}  // namespace tessaro::transfer
