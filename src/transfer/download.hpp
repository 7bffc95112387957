// Downloads to a file: the body of a GET streamed into "<dest>.part", resumed with a ranged request from
// the partial file's length, renamed to the destination once complete. Cancelled by a set or a removal of
// the download's transfer key, which also deletes the partial file.
//
// A download ends "ok" only when the destination holds exactly the object: a partial file is continued only
// when its record names the same object (partial_file.hpp), the resume asks for the rest with If-Range, a
// 206 must name the recorded object, continue the partial file and reach the object's end, the final length
// must be the total whenever an answer gave one, and an answer whose body ends only with the connection is
// refused. The file is on disk before it is renamed into place, and the rename before "ok". Only partial
// files the program created are ever changed, and the leftovers of killed downloads are removed at the first
// download of a run into their folder. One download per destination at a time, and none onto another's side files.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error/result.hpp"
#include "runtime/runtime.hpp"
#include "transfer/registry.hpp"

namespace tessaro::net {
class HttpClient;
}

namespace tessaro::transfer {

// Payload of "download-progress": keys taskId, downloaded, total (null when unknown).
struct DownloadProgress {
  std::string task_id;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// Called with the bytes of the destination file so far (resumed bytes included) and the expected final size.
using ProgressCallback = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// The progress callback that does nothing (preview copies).
void ignore_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// Turns progress reports into events, at most one per 200 ms, except that a report whose downloaded count
// equals the total (0 when the total is unknown) is always sent. The first interval starts at creation.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{200};

  ProgressThrottle(std::string task_id, std::function<void(const DownloadProgress&)> emit);
  void operator()(std::uint64_t downloaded, std::optional<std::uint64_t> total);

 private:
  std::string task_id_;
  std::function<void(const DownloadProgress&)> emit_;
  Clock::time_point last_emit_;
};

struct DownloadOptions {
  // Preview copies keep nothing of a failed download.
  bool keep_partial_on_failure = true;
};

// Downloads `url` to `dest` through "<dest>.part". Codes: "DOWNLOAD_CANCELLED" (partial file deleted),
// "DOWNLOAD_URL_EXPIRED" (401, 403, 410; partial kept for a resume), kDestinationBusy (another download
// writes to `dest`; nothing touched), Api {status, "下载失败"} (also for an answer that does not fit the
// object: the partial file is deleted), Http, Io.
rt::Task<Status> download_to_file(net::HttpClient& client, std::string url, std::string dest, CancelSubscription cancel,
                                  ProgressCallback progress, DownloadOptions options = {});

}  // namespace tessaro::transfer
