// Small object transfers for previews: an object PUT from bytes in memory, and remote reads whose bodies are
// held in memory only up to a cap ("PREVIEW_TOO_LARGE" past it).
#pragma once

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

// PUT of `bytes` with the given Content-Type. The URL must be http(s) ("预签名地址无效"); a status outside
// 200-299 is Api {status, "预览对象上传失败"}.
rt::Task<Status> put_object(net::HttpClient& client, std::string url, std::string content_type, std::string bytes);

// GET with "Range: bytes={start}-{end}" (end inclusive); only a 206 is accepted ("范围读取失败" otherwise).
rt::Task<Result<std::string>> read_range(net::HttpClient& client, std::string url, std::uint64_t start,
                                         std::uint64_t end);

// GET of a whole body of at most `max_bytes` bytes.
rt::Task<Result<std::string>> read_capped(net::HttpClient& client, std::string url, std::uint64_t max_bytes);

}  // namespace tessaro::transfer
