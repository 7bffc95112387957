// One attempt to upload one part of a file: bytes [start, end) of the file PUT to a presigned URL,
// answered with the ETag. Stopped by a cancel of the upload's task key or of the attempt's own key; a
// removal of either key does not stop it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::net {
class HttpClient;
}

namespace tessaro::transfer {

class TransferRegistry;

struct PartUpload {
  std::string path;
  std::string url;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::string task_id;
  std::string attempt_id;
  // The identity of the file when it was hashed (transfer::source_identity). Given: the path is opened
  // without following links, must still be that file, and the part is read from that very descriptor.
  std::optional<std::string> identity;
};

// Resolves with the "etag" header's value verbatim (quotes kept). Rejections: "上传已取消",
// "分片范围无效" (end < start), "文件读写失败", with an identity the open_source_as rejections
// ("UPLOAD_SOURCE_CHANGED:…", "UPLOAD_SOURCE_LINK:…", "UPLOAD_SOURCE_NOT_FILE:…"), "读取分片失败：{}",
// "UPLOAD_NETWORK:{kind}:…", the missing-ETag text, "UPLOAD_PART_FAILED:{status}:分片上传失败". The part is streamed
// from disk with an exact Content-Length, read ahead on the blocking pool (never on the network thread): memory does
// not grow with the part size.
rt::Task<Result<std::string>> upload_part(net::HttpClient& client, TransferRegistry& registry, PartUpload part);

// The text when object storage answers 2xx without a usable ETag.
AppError missing_etag_error();

}  // namespace tessaro::transfer
