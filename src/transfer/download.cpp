#include "transfer/download.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.hpp"

namespace tessaro::transfer {
namespace {


using namespace std::chrono_literals;

constexpr const char* kCancelled = "DOWNLOAD_CANCELLED";
// Body pieces are gathered into writes of about this size, or of whatever arrived within kWriteInterval:
// a fast download does not pay a trip to the blocking pool per network read, a slow one still reaches the
// disk. NOTE: kept small enough that the pieces are still in the CPU's cache when the kernel copies them;
// 1 MiB batches measured markedly slower than 128 KiB ones.
constexpr std::size_t kWriteBatch = 128 * 1024;
constexpr auto kWriteInterval = 100ms;

AppError errno_error(std::string_view what) { return AppError::io(std::error_code(errno, std::system_category()), what); }

// ---- blocking file steps (run on the blocking pool) ----

std::uint64_t partial_length(const std::string& partial, bool follow_links) {
  struct stat st {};
  int rc = follow_links ? ::stat(partial.c_str(), &st) : ::lstat(partial.c_str(), &st);
  if (rc != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

Result<int> open_partial(const std::string& partial, bool append, bool follow_links) {
  int flags = O_WRONLY | O_CLOEXEC | (append ? O_APPEND : (O_CREAT | O_TRUNC));
  if (!follow_links) flags |= O_NOFOLLOW;
  int fd = ::open(partial.c_str(), flags, 0666);
  if (fd < 0) return errno_error("open partial file");
  return fd;
}

// Writes every piece, in order, with as few calls as the kernel allows.
Status write_all(int fd, const std::vector<std::string>& pieces) {
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (const auto& piece : pieces)
    if (!piece.empty()) iov.push_back({const_cast<char*>(piece.data()), piece.size()});
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("write partial file");
    }
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

Status close_file(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return errno_error("close partial file");
  return {};
}

Status rename_into_place(const std::string& partial, const std::string& dest) {
  if (::rename(partial.c_str(), dest.c_str()) != 0) return errno_error("rename partial file");
  return {};
}

// ---- helpers ----

// The first byte position of a Content-Range value "bytes <first>-<last>/<length>".
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.size() < 6) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i)
    if ((text[i] | 0x20) != "bytes"[i]) return std::nullopt;
  text.remove_prefix(5);
  if (text.empty() || text.front() != ' ') return std::nullopt;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), first);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '-')
    return std::nullopt;
  return first;
}

// Completes when the key is cancelled or removed.
rt::Task<void> until_cancelled(CancelSubscription& cancel) {
  for (;;) {
    bool changed = co_await cancel.changed();
    if (!changed || cancel.is_set()) co_return;
  }
}

// Streams the body into the open partial file. Pieces wait in a short list up to kWriteBatch bytes and go
// out in one writev; whatever was received is on disk before the loop returns, except on cancellation,
// where the file is deleted anyway.
rt::Task<Status> copy_body(net::ResponseStream& stream, int fd, std::uint64_t downloaded,
                           std::optional<std::uint64_t> total, const ProgressCallback& progress,
                           CancelSubscription& cancel) {
  std::vector<std::string> pending;
  std::size_t pending_bytes = 0;
  auto last_write = std::chrono::steady_clock::now();
  auto write_pending = [&]() -> rt::Task<Status> {
    if (pending_bytes == 0) co_return Status{};
    // NOTE: `pending` outlives the blocking job: the await resumes only after the job has returned.
    auto written = co_await rt::run_blocking([fd, &pending] { return write_all(fd, pending); });
    if (!written) co_return written;
    downloaded += pending_bytes;
    pending.clear();
    pending_bytes = 0;
    last_write = std::chrono::steady_clock::now();
    progress(downloaded, total);
    co_return Status{};
  };

  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) {
      // Keep what arrived for the next resume; the body's error stands whatever the write does.
      (void)co_await write_pending();
      co_return from_http_error(piece.release_error());
    }
    if (!piece.value()) break;
    // NOTE: a cancel that arrived together with a piece wins: the piece is not written.
    if (cancel.is_set()) co_return AppError::other(kCancelled);
    pending_bytes += piece.value()->size();
    pending.push_back(std::move(*piece.value()));
    if (pending_bytes >= kWriteBatch || std::chrono::steady_clock::now() - last_write >= kWriteInterval) {
      auto written = co_await write_pending();
      if (!written) co_return written;
    }
  }
  co_return co_await write_pending();
}

}  // namespace

void ignore_progress(std::uint64_t, std::optional<std::uint64_t>) {}

ProgressThrottle::ProgressThrottle(std::string task_id, std::function<void(const DownloadProgress&)> emit)
    : task_id_(std::move(task_id)), emit_(std::move(emit)), last_emit_(Clock::now()) {}

void ProgressThrottle::operator()(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  auto now = Clock::now();
  if (now - last_emit_ < kInterval && downloaded != total.value_or(0)) return;
  last_emit_ = now;
  if (emit_) emit_(DownloadProgress{task_id_, downloaded, total});
}

rt::Task<Status> download_to_file(net::HttpClient& client, std::string url, std::string dest,
                                  CancelSubscription cancel, ProgressCallback progress, DownloadOptions options) {
  const std::string partial = dest + ".part";
  const bool follow = options.follow_links;
  auto cancelled = [&]() -> rt::Task<Status> {
    co_await rt::run_blocking([&partial] { remove_quietly(partial); });
    co_return AppError::other(kCancelled);
  };

  if (cancel.is_set()) co_return co_await cancelled();

  // NOTE: one restart from byte 0 at most (a 416 to a ranged request, or a 206 that does not start at the
  // partial length): a partial file that cannot be deleted must not make the same request repeat forever.
  bool restarted = false;
  for (;;) {
    std::uint64_t offset = co_await rt::run_blocking([&partial, follow] { return partial_length(partial, follow); });

    net::Request request;
    request.method = "GET";
    request.url = url;
    if (offset > 0) request.headers.set("Range", fmt::format("bytes={}-", offset));

    // A cancel or removal also ends the wait for the server's answer.
    auto answered = co_await (client.open(std::move(request)) || until_cancelled(cancel));
    if (answered.index() == 1) co_return co_await cancelled();
    auto opened = std::move(std::get<0>(answered));
    if (!opened) co_return from_http_error(opened.release_error());
    std::unique_ptr<net::ResponseStream> stream = opened.release_value();
    const auto& head = stream->head();
    const auto status = head.status;

    auto restart_from_zero = [&]() -> rt::Task<void> {
      restarted = true;
      stream.reset();
      co_await rt::run_blocking([&partial] { remove_quietly(partial); });
    };

    if (status == 416) {
      if (offset > 0 && !restarted) {
        co_await restart_from_zero();
        continue;
      }
      co_return AppError::api(416, "下载失败");
    }
    if (status == 401 || status == 403 || status == 410) co_return AppError::other("DOWNLOAD_URL_EXPIRED");
    if (status < 200 || status > 299) co_return AppError::api(status, "下载失败");

    std::uint64_t start = 0;
    bool append = false;
    if (status == 206) {
      start = offset;
      append = true;
      if (offset > 0) {
        // The answer must continue the partial file exactly; anything else would corrupt it.
        if (content_range_start(head.headers.get("content-range")) != offset) {
          if (restarted) co_return AppError::api(status, "下载失败");
          co_await restart_from_zero();
          continue;
        }
      }
    }
    std::optional<std::uint64_t> total;
    if (head.content_length) total = start + *head.content_length;
    progress(start, total);

    auto fd_result = co_await rt::run_blocking([&partial, append, follow] { return open_partial(partial, append, follow); });
    if (!fd_result) co_return fd_result.release_error();
    const int fd = fd_result.value();

    auto outcome = co_await (until_cancelled(cancel) || copy_body(*stream, fd, start, total, progress, cancel));
    stream.reset();
    Status result = outcome.index() == 0 ? Status(AppError::other(kCancelled)) : std::move(std::get<1>(outcome));
    const bool ok = result.ok();
    auto finished = co_await rt::run_blocking([fd, ok, &partial, &dest]() -> Status {
      auto closed = close_file(fd);
      if (!ok) return {};
      if (!closed) return closed;
      return rename_into_place(partial, dest);
    });
    if (ok && !finished) co_return finished;
    if (!ok && result.error().kind() == AppError::Kind::Other && result.error().text() == kCancelled)
      co_return co_await cancelled();
    co_return result;
  }
}

}  // namespace tessaro::transfer
