/*
 * Sends small objects and reads remote ones into memory over the HTTP client. Each request first
 * checks its URL, then opens a stream and judges the status from the response head. The PUT races
 * the open against a timer and leaves the response body unread, while both GETs hand their stream
 * to read_body_capped, which enforces the size limit. The client is held by reference and must
 * outlive the task; the strings are taken by value, so they live in the coroutine itself.
 */
#include "transfer/object_io.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "net/http_client.hpp"

namespace tessaro::transfer {
namespace {

constexpr const char* kTooLarge = "PREVIEW_TOO_LARGE";
// Bodies with a declared length get their buffer at once, up to this much; larger ones grow as they come.
constexpr std::uint64_t kMaxReserve = 64 << 20;

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

std::chrono::milliseconds ObjectRequestLimits::for_bytes(std::uint64_t bytes) const {
  // A rate of 0 would divide by zero below.
  const auto rate = std::max<std::uint64_t>(min_bytes_per_second, 1);
  // Whole seconds and the remainder are scaled apart, so a large size is not multiplied by 1000
  // before the division. At the default rate 40,000 bytes give 2000 + 441 ms on top of the base.
  return base + std::chrono::milliseconds(bytes / rate * 1000 + bytes % rate * 1000 / rate);
}

bool is_http_url(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

rt::Task<Result<std::string>> read_body_capped(net::ResponseStream& stream, std::uint64_t cap) {
  const auto declared = stream.head().content_length;
  if (declared && *declared > cap) co_return AppError::other(kTooLarge);
  std::string body;
  // The declared length only sizes the buffer; what really arrives is counted in the loop.
  if (declared) body.reserve(static_cast<std::size_t>(std::min(*declared, kMaxReserve)));
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) co_return from_http_error(piece.release_error());
    if (!piece.value()) co_return body;
    const auto& bytes = *piece.value();
    // The body never exceeds the cap, so the subtraction cannot wrap. With a cap of 10 and 8 bytes
    // held, a piece of 2 fits and one of 3 fails.
    if (bytes.size() > cap - body.size()) co_return AppError::other(kTooLarge);
    body += bytes;
  }
}

rt::Task<Status> put_object(net::HttpClient& client, std::string url, std::string content_type, std::string bytes,
                            ObjectRequestLimits limits) {
  if (!is_http_url(url)) co_return AppError::other("预签名地址无效");
  // Must come before bytes is moved into the request, while its size is still known.
  const auto limit = limits.for_bytes(bytes.size());
  net::Request request;
  request.method = "PUT";
  request.url = std::move(url);
  request.headers.set("Content-Type", std::move(content_type));
  request.body = std::move(bytes);
  // The losing open() is cancelled, which takes its transfer out of the client and closes the connection.
  auto raced = co_await (client.open(std::move(request)) || rt::sleep(limit));
  if (raced.index() == 1) co_return AppError::other("预览对象上传超时");
  auto opened = std::move(std::get<0>(raced));
  if (!opened) co_return from_http_error(opened.release_error());
  const auto status = opened.value()->head().status;
  if (!is_success(status)) co_return AppError::api(status, "预览对象上传失败");
  co_return Status{};
}

rt::Task<Result<std::string>> read_range(net::HttpClient& client, std::string url, std::uint64_t start,
                                         std::uint64_t end) {
  // A reversed range would also wrap the span computed below.
  if (!is_http_url(url) || end < start) co_return AppError::other("读取参数无效");
  net::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.set("Range", fmt::format("bytes={}-{}", start, end));
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return from_http_error(opened.release_error());
  auto& stream = *opened.value();
  // A plain 200 means the server ignored the range and is sending the whole object, so it is
  // refused.
  if (stream.head().status != 206) co_return AppError::api(stream.head().status, "范围读取失败");
  // end - start + 1, saturated: bytes=0-18446744073709551615 must not wrap the cap to 0.
  const std::uint64_t span = end - start;
  const std::uint64_t cap = span == std::numeric_limits<std::uint64_t>::max() ? span : span + 1;
  // Awaited here rather than passed on as a task: opened must stay alive while its stream is read.
  co_return co_await read_body_capped(stream, cap);
}

rt::Task<Result<std::string>> read_capped(net::HttpClient& client, std::string url, std::uint64_t max_bytes) {
  if (!is_http_url(url)) co_return AppError::other("文件地址无效");
  net::Request request;
  request.method = "GET";
  request.url = std::move(url);
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return from_http_error(opened.release_error());
  auto& stream = *opened.value();
  if (!is_success(stream.head().status)) co_return AppError::api(stream.head().status, "读取失败");
  co_return co_await read_body_capped(stream, max_bytes);
}

}  // namespace tessaro::transfer
