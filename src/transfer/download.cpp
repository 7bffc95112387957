#include "transfer/download.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "net/http_client.hpp"
#include "transfer/partial_file.hpp"

namespace tessaro::transfer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCancelled = "DOWNLOAD_CANCELLED";
// The body is written by one blocking-pool thread that takes it from the stream itself: a fast download costs
// one wake-up of that thread per batch the network thread gathered (kTakeBatch), not a hop to the pool and
// back per write plus a coroutine resume per piece. NOTE: the pieces go to the file as they arrived (one
// pwritev), never copied into one buffer, so a bigger batch costs no allocation.
constexpr std::size_t kTakeBatch = 256 * 1024;
// The writing thread comes back to the download's coroutine this often (progress).
constexpr auto kWriteInterval = 100ms;
// A take that gathers less than a batch within this time means a slow answer: its pieces are then awaited
// by the coroutine, and no pool thread is held while the network is the limit.
constexpr auto kTakeWait = 10ms;

// What a failed download leaves of its partial file.
enum class PartialAfter {
  Keep,    // a prefix of the object its record names: the next call continues it
  Remove,  // the answer did not fit the object, or the download was cancelled
};

struct Outcome {
  Status status;
  PartialAfter partial = PartialAfter::Keep;
};

// "bytes <first>-<last>/<total>" ("*" for an unknown total).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};

std::optional<std::uint64_t> parse_decimal(std::string_view& text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

std::optional<ContentRange> parse_content_range(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.size() < 6) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i)
    if ((text[i] | 0x20) != "bytes"[i]) return std::nullopt;
  text.remove_prefix(5);
  if (text.empty() || text.front() != ' ') return std::nullopt;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  ContentRange range;
  auto first = parse_decimal(text);
  if (!first || text.empty() || text.front() != '-') return std::nullopt;
  text.remove_prefix(1);
  auto last = parse_decimal(text);
  if (!last || *last < *first || text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  range.first = *first;
  range.last = *last;
  if (text == "*") return range;
  auto total = parse_decimal(text);
  if (!total || !text.empty() || *last >= *total) return std::nullopt;
  range.total = total;
  return range;
}

// A strong entity tag as it may be sent back in If-Range: '"', the tag's characters (visible ASCII but '"',
// or bytes past ASCII), '"'. A weak one ("W/...") cannot stand in If-Range; a malformed one is none.
bool is_strong_etag(std::string_view etag) {
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
  return std::ranges::all_of(etag.substr(1, etag.size() - 2), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == 0x21 || (byte >= 0x23 && byte <= 0x7e) || byte >= 0x80;
  });
}

// A header value that can go out again unchanged: no control character other than tab.
bool is_sendable(std::string_view value) {
  return !value.empty() && std::ranges::none_of(value, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::optional<std::string> strong_etag(const net::Headers& headers) {
  auto etag = headers.get("etag");
  if (!etag || !is_strong_etag(*etag)) return std::nullopt;
  return etag;
}

// The object an answer from byte 0 names, when it names it in a way that can be sent back in If-Range;
// none otherwise (the download then keeps no record and cannot be continued).
std::optional<ObjectIdentity> identity_of(const net::ResponseHead& head, std::optional<std::uint64_t> total) {
  ObjectIdentity identity;
  identity.total = total;
  if (auto etag = head.headers.get("etag"); etag && !etag->starts_with("W/")) {
    if (!is_strong_etag(*etag)) return std::nullopt;
    identity.etag = etag;
    return identity;
  }
  auto modified = head.headers.get("last-modified");
  if (!modified || !is_sendable(*modified)) return std::nullopt;
  identity.last_modified = modified;
  return identity;
}

// A 206 to "bytes=<offset>-" continues the partial file only when it starts at the offset, reaches the end
// of an object of the recorded size and names the recorded object itself: the same strong ETag, or for a
// record holding only Last-Modified, the same Last-Modified. A weak or missing tag names nothing.
bool continues(const net::ResponseHead& head, std::uint64_t offset, const ObjectIdentity& record) {
  auto range = parse_content_range(head.headers.get("content-range"));
  if (!range || range->first != offset || !range->total || range->last + 1 != *range->total) return false;
  if (record.total && *record.total != *range->total) return false;
  if (head.content_length && *head.content_length != range->last - range->first + 1) return false;
  if (record.etag) return strong_etag(head.headers) == record.etag;
  return record.last_modified && head.headers.get("last-modified") == record.last_modified;
}

// Whether the answer says where its body ends: a declared length, or chunked framing (the last transfer
// coding). A body framed only by the connection's close cannot tell a clean cut from its end.
bool body_end_is_known(const net::ResponseHead& head) {
  if (head.content_length) return true;
  auto codings = head.headers.get("transfer-encoding");
  if (!codings) return false;
  std::string_view text = *codings;
  auto comma = text.rfind(',');
  if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  static constexpr std::string_view kChunked = "chunked";
  return text.size() == kChunked.size() &&
         std::ranges::equal(text, kChunked, [](char a, char b) { return (a | 0x20) == b; });
}

// The failure of an answer whose body could end at any moment without anyone knowing it was cut.
net::HttpError framed_by_close() {
  net::HttpError error;
  error.code = 18;  // CURLE_PARTIAL_FILE: what a cut would have been
  error.message = "error reading response body";
  error.causes.push_back("the answer gives neither a length nor chunked framing: a cut could not be told apart");
  return error;
}

// The failure of an answer that ended cleanly before the length it announced: a cut connection, as far as
// anyone can tell, so what arrived stays for a resume.
net::HttpError ended_early(std::uint64_t received, std::uint64_t total) {
  net::HttpError error;
  error.code = 18;  // CURLE_PARTIAL_FILE
  error.message = "error reading response body";
  error.causes.push_back(fmt::format("the answer ended after {} of {} bytes", received, total));
  return error;
}

// Completes when the key is cancelled or removed.
rt::Task<void> until_cancelled(CancelSubscription& cancel) {
  for (;;) {
    bool changed = co_await cancel.changed();
    if (!changed || cancel.is_set()) co_return;
  }
}

// How a stretch of writing on the pool ended.
struct Stretch {
  std::optional<Outcome> finished;  // the body ended (Outcome{}) or the copy failed
  bool slow = false;                // less than a batch arrived in time: the next piece is awaited off the pool
};

// On a pool thread: writes `pieces`, then takes and writes whatever the stream gathers, until the body ends or
// fails, kWriteInterval has passed, or the answer turns out slow. Nothing past `total` is ever written; what
// was written stays.
Stretch write_stretch(net::ResponseStream& stream, std::uint16_t status, PartialFile& partial,
                      std::uint64_t& downloaded, std::optional<std::uint64_t> total, std::vector<std::string> pieces) {
  const auto until = std::chrono::steady_clock::now() + kWriteInterval;
  bool slow = false;
  for (;;) {
    std::uint64_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    if (total && size > *total - downloaded) {
      // More than the answer announced: it is not the object it claimed to be.
      return {Outcome{AppError::api(status, "下载失败"), PartialAfter::Remove}};
    }
    if (size > 0) {
      if (auto written = partial.write_at(downloaded, pieces); !written) return {Outcome{std::move(written)}};
      downloaded += size;
    }
    if (slow || std::chrono::steady_clock::now() >= until) return {std::nullopt, slow};
    auto taken = stream.take_waiting(kTakeBatch, kTakeWait);
    // Keep what arrived for the next resume; the body's error stands.
    if (!taken) return {Outcome{from_http_error(taken.release_error())}};
    if (!taken.value()) return {Outcome{}};
    pieces = std::move(*taken.value());
    std::uint64_t gathered = 0;
    for (const auto& piece : pieces) gathered += piece.size();
    slow = gathered < kTakeBatch;
  }
}

// Streams the body into the partial file from `downloaded` on; whatever was received is on disk before it
// returns, except on cancellation, where the file is deleted anyway.
rt::Task<Outcome> copy_body(net::ResponseStream& stream, std::uint16_t status, PartialFile& partial,
                            std::uint64_t downloaded, std::optional<std::uint64_t> total,
                            const ProgressCallback& progress, CancelSubscription& cancel) {
  std::vector<std::string> carried;
  for (;;) {
    // NOTE: the locals outlive the blocking job: the await resumes only after the job has returned, also
    // when the copy is cancelled (a cancel interrupts the stream, so the job returns at once).
    const auto before = downloaded;
    auto stretch = co_await rt::run_blocking([&stream, &partial, &downloaded, status, total, &carried] {
      return write_stretch(stream, status, partial, downloaded, total, std::move(carried));
    });
    carried.clear();
    if (downloaded != before) progress(downloaded, total);
    if (stretch.finished) {
      if (!stretch.finished->status) co_return std::move(*stretch.finished);
      break;
    }
    if (!stretch.slow) continue;
    // A slow answer: its next piece is awaited here, without holding a pool thread.
    auto piece = co_await stream.next();
    if (!piece) co_return Outcome{from_http_error(piece.release_error())};
    if (!piece.value()) break;
    // NOTE: a cancel that arrived together with a piece wins: the piece is not written.
    if (cancel.is_set()) co_return Outcome{AppError::other(kCancelled), PartialAfter::Remove};
    carried.push_back(std::move(*piece.value()));
  }
  if (total && downloaded != *total) co_return Outcome{from_http_error(ended_early(downloaded, *total))};
  co_return Outcome{};
}

// Completes when the key is cancelled or removed, and then stops a blocked take from the stream at once.
rt::Task<void> interrupt_when_cancelled(CancelSubscription& cancel, net::ResponseStream& stream) {
  co_await until_cancelled(cancel);
  stream.interrupt();
}

// The request/answer rounds of one download, on a locked partial file. At most one restart from byte 0 (a
// 416 to a ranged request, or a 206 that does not continue the partial file): a partial file that cannot be
// emptied must not make the same request repeat forever.
rt::Task<Outcome> fetch_into(net::HttpClient& client, const std::string& url, const std::string& dest,
                             PartialFile& partial, CancelSubscription& cancel, const ProgressCallback& progress) {
  bool restarted = false;
  for (;;) {
    auto length = co_await rt::run_blocking([&partial] { return partial.length(); });
    const auto record = partial.record();
    // A partial file is continued only with a record of its object that it does not already fill; any
    // other is stale and is emptied once an answer to a request from byte 0 arrives.
    const bool resume = length > 0 && record && (!record->total || length < *record->total);
    const std::uint64_t offset = resume ? length : 0;

    net::Request request;
    request.method = "GET";
    request.url = url;
    if (resume) {
      request.headers.set("Range", fmt::format("bytes={}-", offset));
      // The server answers the whole object instead when it changed since the partial file was written.
      request.headers.set("If-Range", *record->validator());
    }

    // A cancel or removal also ends the wait for the server's answer.
    auto answered = co_await (client.open(std::move(request)) || until_cancelled(cancel));
    if (answered.index() == 1) co_return Outcome{AppError::other(kCancelled), PartialAfter::Remove};
    auto opened = std::move(std::get<0>(answered));
    if (!opened) co_return Outcome{from_http_error(opened.release_error())};
    std::unique_ptr<net::ResponseStream> stream = opened.release_value();
    const auto& head = stream->head();
    const auto status = head.status;

    auto restart_from_zero = [&]() -> rt::Task<Status> {
      restarted = true;
      stream.reset();
      co_return co_await rt::run_blocking([&partial] { return partial.start_over(std::nullopt); });
    };

    if (status == 416) {
      if (resume && !restarted) {
        auto emptied = co_await restart_from_zero();
        if (!emptied) co_return Outcome{std::move(emptied)};
        continue;
      }
      co_return Outcome{AppError::api(416, "下载失败")};
    }
    if (status == 401 || status == 403 || status == 410) co_return Outcome{AppError::other("DOWNLOAD_URL_EXPIRED")};
    if (status < 200 || status > 299) co_return Outcome{AppError::api(status, "下载失败")};

    std::uint64_t start = 0;
    std::optional<std::uint64_t> total;
    if (status == 206) {
      // NOTE: a partial answer to a request without Range has nothing to continue.
      if (!resume) co_return Outcome{AppError::io("a partial answer without a partial file to continue")};
      if (!continues(head, offset, *record)) {
        if (restarted) co_return Outcome{AppError::api(status, "下载失败"), PartialAfter::Remove};
        auto emptied = co_await restart_from_zero();
        if (!emptied) co_return Outcome{std::move(emptied)};
        continue;
      }
      start = offset;
      total = parse_content_range(head.headers.get("content-range"))->total;
    } else {
      // NOTE: refused before the partial file is touched, as a cut would leave it.
      if (!body_end_is_known(head)) co_return Outcome{from_http_error(framed_by_close())};
      // The whole object from byte 0: whatever the partial file held goes, and its record names this object.
      total = head.content_length;
      auto identity = identity_of(head, total);
      auto emptied = co_await rt::run_blocking([&partial, &identity] { return partial.start_over(identity); });
      if (!emptied) co_return Outcome{std::move(emptied)};
    }
    progress(start, total);

    auto raced = co_await (interrupt_when_cancelled(cancel, *stream) ||
                           copy_body(*stream, status, partial, start, total, progress, cancel));
    stream.reset();
    if (raced.index() == 0) co_return Outcome{AppError::other(kCancelled), PartialAfter::Remove};
    auto outcome = std::move(std::get<1>(raced));
    if (!outcome.status) co_return outcome;
    // NOTE: awaited into a local of its own: GCC 12 destroys the awaited result twice when the co_await stands
    // inside the braces of the returned aggregate, which crashed every failed rename.
    Status moved = co_await rt::run_blocking([&partial, &dest] { return partial.move_into_place(dest); });
    co_return Outcome{std::move(moved)};
  }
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

rt::Task<Status> download_to_file(net::HttpClient& client, std::string url, std::string dest, CancelSubscription cancel,
                                  ProgressCallback progress, DownloadOptions options) {
  // The claims and the lock come first and are held to the end: a second download to `dest` never touches the
  // file, nor does a download whose destination is one of this one's side files.
  auto opened = co_await rt::run_blocking([&dest] { return PartialFile::open_locked(dest); });
  if (cancel.is_set()) {
    if (opened) co_await rt::run_blocking([&opened] { opened->remove(); });
    co_return AppError::other(kCancelled);
  }
  if (!opened) co_return opened.release_error();
  PartialFile partial = opened.release_value();

  Outcome outcome;
  try {
    outcome = co_await fetch_into(client, url, dest, partial, cancel, progress);
  } catch (const std::exception& e) {
    // Whatever failed, the download ends as a failure that lets go of its files, not as an exception.
    outcome = Outcome{AppError::io(fmt::format("download stopped: {}", e.what())), PartialAfter::Remove};
  }
  if (!outcome.status) {
    const bool remove = outcome.partial == PartialAfter::Remove || !options.keep_partial_on_failure;
    // NOTE: an empty partial file, one without a record, or one no longer under its name has nothing a later
    // call could continue.
    co_await rt::run_blocking([&partial, remove] {
      if (remove || !partial.record() || partial.length() == 0 || !partial.in_place()) partial.remove();
    });
  }
  co_return std::move(outcome.status);
}

}  // namespace tessaro::transfer
