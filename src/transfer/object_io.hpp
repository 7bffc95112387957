// Small object transfers for previews: an object PUT from bytes in memory, and remote reads whose bodies are
// held in memory only up to a cap ("PREVIEW_TOO_LARGE" past it).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::net {
class HttpClient;
class ResponseStream;
}  // namespace tessaro::net

namespace tessaro::transfer {

// http:// or https://, compared byte for byte (an upper-case scheme does not count).
bool is_http_url(std::string_view url);

// Reads a body into memory, at most `cap` bytes: a declared length above the cap is refused before any byte
// is read, and reading stops as soon as a piece would pass the cap.
rt::Task<Result<std::string>> read_body_capped(net::ResponseStream& stream, std::uint64_t cap);

// How long one preview request may take: `base`, plus the time its body needs at the lowest speed still
// taken for progress. A peer that holds the connection open without reading or answering fails the request
// once that time is over, so the page's preview work goes on.
struct ObjectRequestLimits {
  std::chrono::milliseconds base{30'000};
  std::uint64_t min_bytes_per_second = 16 * 1024;
  std::chrono::milliseconds for_bytes(std::uint64_t bytes) const;
};

// PUT of `bytes` with the given Content-Type. The URL must be http(s) ("预签名地址无效"); a status outside
// 200-299 is Api {status, "预览对象上传失败"}; no answer within the limits is "预览对象上传超时".
rt::Task<Status> put_object(net::HttpClient& client, std::string url, std::string content_type, std::string bytes,
                            ObjectRequestLimits limits = {});

// GET with "Range: bytes={start}-{end}" (end inclusive); only a 206 is accepted ("范围读取失败" otherwise).
rt::Task<Result<std::string>> read_range(net::HttpClient& client, std::string url, std::uint64_t start,
                                         std::uint64_t end);

// GET of a whole body of at most `max_bytes` bytes.
rt::Task<Result<std::string>> read_capped(net::HttpClient& client, std::string url, std::uint64_t max_bytes);

}  // namespace tessaro::transfer
