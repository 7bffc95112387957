// The HTTP client over libcurl's multi interface. Each client owns one multi handle (its connection
// cache) and one network thread that drives it; every libcurl call on a handle that is in the multi
// handle happens on that thread. Coroutines hand transfers to the thread and wait for them through a
// small completion object that resumes them on their own executor.
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "net/url.hpp"

namespace tessaro::net {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  std::erase_if(entries, [&](const auto& entry) { return iequals(entry.first, name); });
  entries.emplace_back(std::move(name), std::move(value));
}

namespace {

// NOTE: bigger than libcurl's 16 KiB default so a fast transfer needs fewer callbacks and wake-ups.
constexpr long kBufferSize = 128 * 1024;
// A stream pauses its transfer while this much waits unread, and resumes once the reader took it.
constexpr std::size_t kStreamHighWater = 1024 * 1024;
// A waiting reader is woken once this much is buffered, not for every piece libcurl hands over (a TLS
// record, 16 KiB); what is left below it is handed over once libcurl has read what the socket held.
constexpr std::size_t kWakeBatch = 64 * 1024;
constexpr std::size_t kPieceBlock = 64 * 1024;
constexpr long kMaxRedirects = 10;
// A file body is read ahead in pieces of this size, at most kBodyReadAhead of them waiting to be sent.
// NOTE: a part in flight holds at most three pieces whatever its size; 512 KiB pieces measured no cheaper
// in CPU and cost 12 MiB more at 8 parts in flight.
constexpr std::size_t kBodyChunk = 256 * 1024;
constexpr std::size_t kBodyReadAhead = 2;
// Dead peers (ClientOptions::detect_dead_peers): silence before the first probe, between probes, and the
// longest a probe or sent data may stay unanswered.
constexpr int kKeepaliveIdleSeconds = 30;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 6;
constexpr unsigned kUnansweredLimitMs = 90'000;

// ---- Waiting from coroutines ---------------------------------------------------------------------

// A parked coroutine's completion, type-erased so the transfer can hold it. complete() never runs the
// coroutine inline: it posts it to the coroutine's own executor.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        executor_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  void complete(std::error_code ec) override {
    auto executor = std::move(executor_);
    asio::post(executor, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
  }

 private:
  Handler handler_;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      executor_;
};

enum class WaitFor { Head, Data, Done };

struct CurlShare {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  ~CurlShare() {
    if (handle) curl_share_cleanup(handle);
  }
};

// What every transfer of one client shares and what must outlive its easy handles.
struct ClientShared {
  ~ClientShared() {
    if (trust_store) X509_STORE_free(trust_store);
  }
  ClientOptions options;
  std::shared_ptr<CurlShare> share;
  // NOTE: built once per client and handed to every TLS connection. Parsing the CA bundle costs about
  // 30 ms, which libcurl would spend per new connection (on the network thread) given it as a blob.
  X509_STORE* trust_store = nullptr;
};

class Engine;

// A request body read from a file on the blocking pool, a few pieces ahead of libcurl, so the network thread
// only copies from memory: a slow disk delays its own request, never the others on the thread.
class FileBody : public std::enable_shared_from_this<FileBody> {
 public:
  FileBody(int fd, std::uint64_t offset, std::uint64_t length) : fd_(fd), offset_(offset), length_(length) {}
  ~FileBody() { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  // Called, from any thread, when a piece is ready after take() answered "wait".
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(mutex_);
    waker_ = std::move(waker);
  }
  void start() {
    std::lock_guard lock(mutex_);
    schedule_locked();
  }
  // Stops reading ahead (the transfer is over).
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waker_ = nullptr;
  }

  enum class Take { Data, Wait, Failed };
  // Network thread: copies up to `max` ready bytes into `buffer`.
  Take take(char* buffer, std::size_t max, std::size_t& copied, std::string& failure) {
    std::lock_guard lock(mutex_);
    copied = 0;
    while (copied < max && !ready_.empty()) {
      auto& front = ready_.front();
      std::size_t n = std::min(max - copied, front.size - front_used_);
      std::memcpy(buffer + copied, front.data.get() + front_used_, n);
      copied += n;
      front_used_ += n;
      if (front_used_ == front.size) {
        ready_.pop_front();
        front_used_ = 0;
      }
    }
    schedule_locked();
    if (copied > 0) return Take::Data;
    if (failure_) {
      failure = *failure_;
      return Take::Failed;
    }
    waiting_ = true;
    return Take::Wait;
  }
  // Network thread (libcurl's seek): the body is sent again from `position`.
  void rewind(std::uint64_t position) {
    std::lock_guard lock(mutex_);
    ++generation_;  // a read under way belongs to the old position and is dropped
    ready_.clear();
    front_used_ = 0;
    failure_.reset();
    next_ = position;
    schedule_locked();
  }

 private:
  void schedule_locked() {
    if (closed_ || reading_ || failure_ || next_ >= length_ || ready_.size() >= kBodyReadAhead) return;
    reading_ = true;
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, length_ - next_));
    asio::post(rt::blocking_pool(), [self = shared_from_this(), generation = generation_, position = next_, size] {
      self->read_piece(generation, position, size);
    });
    next_ += size;
  }

  // Blocking pool.
  void read_piece(std::uint64_t generation, std::uint64_t position, std::size_t size) {
    Piece piece{std::unique_ptr<char[]>(new char[size]), size};  // NOTE: not zeroed: pread fills it
    std::optional<std::string> failure;
    std::size_t filled = 0;
    while (filled < size) {
      ssize_t got =
          ::pread(fd_, piece.data.get() + filled, size - filled, static_cast<off_t>(offset_ + position + filled));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        failure = fmt::format("reading the request body file failed: {}", std::strerror(errno));
        break;
      }
      if (got == 0) {
        failure = "the request body file ended before its declared length";
        break;
      }
      filled += static_cast<std::size_t>(got);
    }
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      reading_ = false;
      if (generation == generation_ && !closed_) {
        if (failure) failure_ = std::move(failure);
        else ready_.push_back(std::move(piece));
        if (waiting_) {
          waiting_ = false;
          wake = waker_;
        }
      }
      schedule_locked();
    }
    if (wake) wake();
  }

  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  const int fd_;
  const std::uint64_t offset_;
  const std::uint64_t length_;
  std::mutex mutex_;
  std::uint64_t next_ = 0;  // body position of the next read to start
  std::deque<Piece> ready_;
  std::size_t front_used_ = 0;
  std::optional<std::string> failure_;
  bool reading_ = false;
  bool waiting_ = false;  // libcurl was told to pause the upload
  bool closed_ = false;
  std::uint64_t generation_ = 0;
  std::function<void()> waker_;
};

// One request from start to end. Fields above the mutex belong to whoever owns the transfer at the
// time: the preparing coroutine before submission, then the network thread. Fields below it are
// shared between the network thread and the awaiting side.
struct Transfer : std::enable_shared_from_this<Transfer> {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
    if (file_body) file_body->close();
  }

  std::shared_ptr<const ClientShared> client;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;                               // redacted, for errors
  bool first_https = false;                      // redirects may then lead to https only
  bool http_redirects_only_to_loopback = false;  // see Request
  bool head_request = false;
  bool collect = false;  // send(): the whole body goes into `collected`
  std::optional<std::uint64_t> max_body;

  // Request body.
  std::string body;
  std::shared_ptr<FileBody> file_body;  // instead of `body`
  std::uint64_t body_length = 0;
  std::uint64_t body_sent = 0;
  std::string body_failure;   // why the body could not be read
  std::string head_failure;   // why the answer's head was refused
  bool unwoken_data = false;  // pieces arrived since the last wake (network thread only)

  // The header block being received (several arrive with 1xx answers and followed redirects).
  std::uint16_t block_status = 0;
  Headers block_headers;

  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex mutex;
  bool head_ready = false;  // `head` is final and no longer written
  ResponseHead head;
  std::string collected;
  std::deque<std::string> pieces;
  std::size_t buffered = 0;
  bool paused = false;
  bool too_large = false;
  bool aborted = false;  // removal asked for; the network thread will not (re)start it
  bool done = false;
  std::optional<HttpError> error;
  std::unique_ptr<Waiter> waiter;  // at most one wait at a time
  // A reader blocked in take_waiting(): woken once `taker_batch` bytes are buffered (0: none blocked).
  std::condition_variable taker_wakeup;
  std::size_t taker_batch = 0;
  bool interrupted = false;
  WaitFor wait_for = WaitFor::Done;
  std::uint64_t wait_tickets = 0;  // numbers the waits, so a late cancel finds only its own
  std::uint64_t waiter_ticket = 0;
  std::uint64_t cancelled_ticket = 0;

  // The reader took every buffered piece (the mutex held): whether a transfer paused for room goes on now.
  bool emptied() {
    buffered = 0;
    if (!paused || done) return false;
    paused = false;
    return true;
  }

  bool ready(WaitFor what) const {
    switch (what) {
      case WaitFor::Head: return head_ready || done;
      case WaitFor::Data: return !pieces.empty() || done;
      case WaitFor::Done: return done;
    }
    return done;
  }

  // Completes the parked wait when its condition now holds. Called without the mutex held.
  void wake() {
    std::unique_ptr<Waiter> w;
    bool wake_taker = false;
    {
      std::lock_guard lock(mutex);
      if (waiter && ready(wait_for)) w = std::move(waiter);
      wake_taker = taker_batch > 0 && (done || buffered >= taker_batch);
    }
    if (wake_taker) taker_wakeup.notify_one();
    if (w) w->complete({});
  }
};

// ---- The network thread --------------------------------------------------------------------------

// True on the threads that drive libcurl (each client's network thread, and a thread while it makes a multi
// handle): the socket pairs made there are close-on-exec (see socketpair() at the end of this file).
thread_local bool drives_libcurl = false;

class Engine {
 public:
  static std::shared_ptr<Engine> start(std::size_t max_connections, std::string& failure) {
    auto engine = std::shared_ptr<Engine>(new Engine());
    drives_libcurl = true;  // the multi handle's wake-up socket pair
    engine->multi_ = curl_multi_init();
    drives_libcurl = false;
    if (!engine->multi_) {
      failure = "curl_multi_init failed";
      return nullptr;
    }
    curl_multi_setopt(engine->multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(max_connections));
    try {
      // NOTE: the thread owns the engine too, so the engine outlives its loop even when the client is
      // released on the network thread itself.
      engine->thread_ = std::thread([engine] { engine->run(); });
    } catch (const std::system_error& e) {
      failure = e.what();
      curl_multi_cleanup(engine->multi_);
      engine->multi_ = nullptr;
      return nullptr;
    }
    return engine;
  }

  ~Engine() {
    if (thread_.joinable()) thread_.detach();  // only when the loop itself released the last owner
  }

  // Ends the loop; what still runs ends as cancelled. Called once, by the client's destructor.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      curl_multi_wakeup(multi_);
    }
    // NOTE: a coroutine frame can release the client on this thread (a completion that could not be
    // posted); joining here would wait for ourselves.
    if (std::this_thread::get_id() == thread_.get_id()) thread_.detach();
    else thread_.join();
  }

  void submit(std::shared_ptr<Transfer> t) { push({Command::Add, std::move(t)}); }
  void abort(std::shared_ptr<Transfer> t) { push({Command::Abort, std::move(t)}); }
  void resume(std::shared_ptr<Transfer> t) { push({Command::Resume, std::move(t)}); }

 private:
  struct Command {
    enum Kind { Add, Abort, Resume } kind;
    std::shared_ptr<Transfer> transfer;
  };

  Engine() = default;

  void push(Command command) {
    // NOTE: the wake-up happens under the lock so it never meets the multi handle's clean-up.
    std::lock_guard lock(mutex_);
    if (!multi_) return;  // stopped; its transfers have ended already
    inbox_.push_back(std::move(command));
    curl_multi_wakeup(multi_);
  }

  void run() {
    // NOTE: with CURLOPT_NOSIGNAL libcurl leaves SIGPIPE alone, and OpenSSL writes to a socket the peer
    // closed would raise it. Blocked on this thread, it can never end the process.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    pthread_setname_np(pthread_self(), "tessaro-http");
    drives_libcurl = true;  // the socket pair of every threaded name lookup

    std::vector<Command> commands;
    for (;;) {
      bool stop = false;
      {
        std::lock_guard lock(mutex_);
        commands.swap(inbox_);
        stop = stopping_;
      }
      for (auto& command : commands) handle(command);
      commands.clear();
      if (stop) break;

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto transfer = std::move(it->second);
        active_.erase(it);
        CURLcode result = msg->data.result;  // NOTE: msg is invalid after the removal
        curl_multi_remove_handle(multi_, transfer->easy);
        finish(*transfer, result);
      }
      // What arrived below a wake batch is handed over now: libcurl has read what the sockets held.
      for (auto& [easy, transfer] : active_) {
        if (!transfer->unwoken_data) continue;
        transfer->unwoken_data = false;
        transfer->wake();
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }

    // Shutdown: whatever still runs ends as cancelled.
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      finish_cancelled(*transfer, "the HTTP client was shut down");
    }
    active_.clear();
    // NOTE: here, not in the destructor: closing cached TLS connections writes to their sockets, and
    // only this thread has SIGPIPE blocked.
    std::lock_guard lock(mutex_);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  void handle(Command& command) {
    auto& t = command.transfer;
    switch (command.kind) {
      case Command::Add: {
        {
          std::lock_guard lock(t->mutex);
          if (t->aborted || t->done) return;
        }
        if (auto rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
          HttpError e;
          e.code = CURLE_FAILED_INIT;
          e.message = "error sending request";
          e.url = t->url;
          e.causes.push_back(curl_multi_strerror(rc));
          finish_with(*t, std::move(e));
          return;
        }
        active_.emplace(t->easy, t);
        return;
      }
      case Command::Abort: {
        {
          std::lock_guard lock(t->mutex);
          t->aborted = true;
        }
        if (active_.erase(t->easy) > 0) {
          // NOTE: removing an unfinished transfer closes its connection rather than returning it.
          curl_multi_remove_handle(multi_, t->easy);
          finish_cancelled(*t, "the request was abandoned");
        }
        return;
      }
      case Command::Resume: {
        if (active_.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        return;
      }
    }
  }

  static void finish_cancelled(Transfer& t, const char* why) {
    HttpError e;
    e.code = CURLE_ABORTED_BY_CALLBACK;
    e.message = "error sending request";
    e.url = t.url;
    e.cancelled = true;
    e.causes.emplace_back(why);
    finish_with(t, std::move(e));
  }

  static void finish_with(Transfer& t, std::optional<HttpError> error) {
    {
      std::lock_guard lock(t.mutex);
      if (t.done) return;
      t.done = true;
      t.error = std::move(error);
    }
    t.wake();
  }

  static void finish(Transfer& t, CURLcode result);

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Command> inbox_;
  bool stopping_ = false;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // network thread only
};

// ---- libcurl callbacks (network thread) ----------------------------------------------------------

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_followed_redirect(const Transfer& t) {
  if (!t.client->options.follow_redirects || !t.block_headers.get("location")) return false;
  switch (t.block_status) {
    case 300:
    case 301:
    case 302:
    case 303:
    case 307:
    case 308: return true;
    default: return false;
  }
}

// Whether `location` starts with a scheme other than http and https ("file:", "ftp:").
bool names_other_scheme(std::string_view location) {
  auto colon = location.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  auto scheme = location.substr(0, colon);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme.front())) return false;
  for (char c : scheme)
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  auto equals = [&](std::string_view word) {
    return scheme.size() == word.size() && std::ranges::equal(scheme, word, {}, lower);
  };
  return !equals("http") && !equals("https");
}

// Why the redirect about to be followed is refused, or nothing. Checked before libcurl follows it, so a refused
// hop is never fetched; the protocol list set in prepare() refuses the same downgrade once more.
std::optional<std::string> refused_redirect(const Transfer& t) {
  auto location = t.block_headers.get("location");
  const char* current = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
  auto target = current && location ? resolve_url(current, *location) : std::nullopt;
  if (!target) {
    // Another scheme is libcurl's to refuse, by its protocol list.
    if (location && names_other_scheme(*location)) return std::nullopt;
    // NOTE: an address that cannot be checked is not followed.
    return std::string("the redirect to an address that does not parse was refused");
  }
  if (target->scheme != "http") return std::nullopt;
  auto where = redact_url(fmt::format("http://{}{}", target->host, target->path));
  if (t.first_https) return fmt::format("the redirect from https to {} was refused: it would leave https", where);
  if (t.http_redirects_only_to_loopback && !is_loopback_host(target->host))
    return fmt::format("the redirect to {} was refused: http only to a loopback host", where);
  return std::nullopt;
}

// Freezes the head of the final answer. Returns false when the declared length is already over the
// caller's limit, or is no length at all.
bool finalize_head(Transfer& t) {
  ResponseHead head;
  head.status = t.block_status;
  head.headers = std::move(t.block_headers);
  if (t.head_request || head.status == 204 || head.status == 304) {
    head.content_length = 0;
  } else if (!head.headers.get("transfer-encoding")) {
    if (auto declared = head.headers.get("content-length")) {
      head.content_length = parse_length(*declared);
      // NOTE: libcurl reads an answer whose length it cannot count to (past 2^63 - 1) until the connection
      // closes, as if none were given; a body that short of its claim must not pass as complete.
      if (!head.content_length ||
          *head.content_length > static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max())) {
        t.head_failure = fmt::format("the answer's Content-Length \"{}\" is not a usable length", *declared);
        return false;
      }
    }
  }
  bool over = t.max_body && head.content_length && *head.content_length > *t.max_body;
  {
    std::lock_guard lock(t.mutex);
    t.head = std::move(head);
    t.head_ready = true;
    if (over) t.too_large = true;
  }
  t.wake();
  return !over;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (t.head_ready) return n;  // trailers of a chunked body: not part of the head
  if (line.starts_with("HTTP/")) {
    t.block_headers.entries.clear();
    t.block_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      unsigned status = 0;
      auto digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
      t.block_status = static_cast<std::uint16_t>(status);
    }
    return n;
  }
  auto content = trim(line);
  if (content.empty()) {
    // End of a header block: final unless it is an interim (1xx) answer or a redirect being followed.
    if (t.block_status >= 100 && t.block_status < 200) return n;
    if (is_followed_redirect(t)) {
      if (auto why = refused_redirect(t)) {
        t.head_failure = std::move(*why);
        return 0;
      }
      return n;
    }
    return finalize_head(t) ? n : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.block_headers.entries.empty()) {
    auto& last = t.block_headers.entries.back().second;  // obsolete line folding
    last += ' ';
    last += content;
    return n;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return n;
  t.block_headers.entries.emplace_back(std::string(trim(content.substr(0, colon))),
                                       std::string(trim(content.substr(colon + 1))));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  bool wake_now = false;
  if (!t.head_ready) {
    // NOTE: only an answer without a header block (HTTP/0.9, which is refused) could get here.
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    t.block_status = static_cast<std::uint16_t>(status);
    if (!finalize_head(t)) return 0;
  }
  {
    std::lock_guard lock(t.mutex);
    if (t.collect) {
      if (t.max_body && t.collected.size() + n > *t.max_body) {
        t.too_large = true;
        return 0;
      }
      t.collected.append(data, n);
      return n;
    }
    if (n == 0) return 0;
    if (t.buffered >= kStreamHighWater) {
      // NOTE: libcurl keeps this piece and delivers it again once the reader resumes the transfer.
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Small pieces (a TLS record each) share blocks of kPieceBlock: a quarter of the allocations, each still
    // below the allocator's mmap threshold (a bigger block would be mapped and unmapped every time).
    if (!t.pieces.empty() && t.pieces.back().capacity() - t.pieces.back().size() >= n) {
      t.pieces.back().append(data, n);
    } else {
      std::string block;
      block.reserve(std::max(n, kPieceBlock));
      block.append(data, n);
      t.pieces.push_back(std::move(block));
    }
    t.buffered += n;
    wake_now = t.buffered >= kWakeBatch;
  }
  if (wake_now) t.wake();
  t.unwoken_data = !wake_now;
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::uint64_t want = std::min<std::uint64_t>(size * count, t.body_length - t.body_sent);
  if (want == 0) return 0;
  if (!t.file_body) {
    std::memcpy(buffer, t.body.data() + t.body_sent, want);
    t.body_sent += want;
    return want;
  }
  std::size_t copied = 0;
  switch (t.file_body->take(buffer, static_cast<std::size_t>(want), copied, t.body_failure)) {
    case FileBody::Take::Data: t.body_sent += copied; return copied;
    case FileBody::Take::Wait: return CURL_READFUNC_PAUSE;  // resumed when the piece is read
    case FileBody::Take::Failed: break;
  }
  return CURL_READFUNC_ABORT;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  // libcurl rewinds the body to send it again (a redirect that keeps the method, a retried reuse).
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t.body_length)
    return CURL_SEEKFUNC_CANTSEEK;
  t.body_sent = static_cast<std::uint64_t>(offset);
  if (t.file_body) t.file_body->rewind(t.body_sent);
  return CURL_SEEKFUNC_OK;
}

void add_cause(HttpError& e, std::string cause) {
  if (cause.empty()) return;
  for (const auto& existing : e.causes)
    if (existing.find(cause) != std::string::npos) return;
  e.causes.push_back(std::move(cause));
}

void Engine::finish(Transfer& t, CURLcode result) {
  if (result == CURLE_OK) {
    if (!t.head_ready) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.block_status = static_cast<std::uint16_t>(status);
      finalize_head(t);
    }
    finish_with(t, std::nullopt);
    return;
  }
  HttpError e;
  e.code = result;
  e.url = t.url;
  bool head_ready = false, too_large = false;
  {
    std::lock_guard lock(t.mutex);
    head_ready = t.head_ready;
    too_large = t.too_large;
  }
  if (too_large) {
    e.code = CURLE_FILESIZE_EXCEEDED;
    e.body_too_large = true;
    e.message = fmt::format("response body exceeds the limit of {} bytes", t.max_body.value_or(0));
    finish_with(t, std::move(e));
    return;
  }
  e.message = head_ready ? "error reading response body" : "error sending request";
  add_cause(e, t.head_failure);
  add_cause(e, t.body_failure);
  add_cause(e, t.errbuf);
  add_cause(e, curl_easy_strerror(result));
  long verify = X509_V_OK;
  if (curl_easy_getinfo(t.easy, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK && verify != X509_V_OK)
    add_cause(e, fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
  long os_errno = 0;
  curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0) add_cause(e, std::strerror(static_cast<int>(os_errno)));
  if (result == CURLE_GOT_NOTHING) add_cause(e, "connection closed before message completed");
  e.timed_out = result == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT;
  // NOTE: libcurl words its time-outs several ways ("Connection timeout after", "Operation timed out");
  // callers that classify by words look for "timed out".
  if (e.timed_out) add_cause(e, "operation timed out");
  finish_with(t, std::move(e));
}

// ---- Building a transfer -------------------------------------------------------------------------

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Every connection's socket: close-on-exec from the start (libcurl's own leaves it off), and with dead-peer
// detection when the client asks for it.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  const auto& options = static_cast<const ClientShared*>(user)->options;
  const bool tcp = address->socktype == SOCK_STREAM && (address->family == AF_INET || address->family == AF_INET6);
  if (tcp && options.detect_dead_peers) {
    int on = 1, idle = kKeepaliveIdleSeconds, interval = kKeepaliveIntervalSeconds, probes = kKeepaliveProbes;
    unsigned limit = kUnansweredLimitMs;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    // NOTE: keepalive probes only go out while nothing sent waits for its acknowledgement; an upload to a
    // vanished peer would retransmit for about 15 minutes. This bounds that case the same way.
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof limit);
  }
  return fd;
}

HttpError refused(int code, const std::string& url, std::string cause) {
  HttpError e;
  e.code = code;
  e.message = "error building request";
  e.url = redact_url(url);
  e.causes.push_back(std::move(cause));
  return e;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (!std::strchr("!#$%&'*+-.^_`|~", c) || c == 0) return false;
  }
  return true;
}

bool is_header_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

std::string scheme_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// Opens a file body on the blocking pool: only a regular file that holds the whole range, and never an
// open that could wait (a pipe without writer).
rt::Task<HttpResult<std::shared_ptr<FileBody>>> open_file_body(const std::string& url, const FileRange& range) {
  co_return co_await rt::run_blocking([&url, &range]() -> HttpResult<std::shared_ptr<FileBody>> {
    int fd = range.fd >= 0 ? ::fcntl(range.fd, F_DUPFD_CLOEXEC, 0)
                           : ::open(range.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
      return refused(
          CURLE_READ_ERROR, url,
          fmt::format("cannot open the request body file {}: {}", range.path.string(), std::strerror(errno)));
    auto body = std::make_shared<FileBody>(fd, range.offset, range.length);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
      return refused(CURLE_READ_ERROR, url,
                     fmt::format("the request body file {} is not a regular file", range.path.string()));
    if (range.offset > static_cast<std::uint64_t>(st.st_size) ||
        range.length > static_cast<std::uint64_t>(st.st_size) - range.offset)
      return refused(CURLE_READ_ERROR, url,
                     fmt::format("the request body file {} is shorter than the range {}+{}", range.path.string(),
                                 range.offset, range.length));
    return body;
  });
}

HttpResult<std::shared_ptr<Transfer>> prepare(const std::shared_ptr<const ClientShared>& client, Request& request,
                                              bool collect, std::optional<std::uint64_t> max_body) {
  const auto& url = request.url;
  {
    CURLU* parsed = curl_url();
    auto rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(parsed);
    if (rc != CURLUE_OK)
      return refused(CURLE_URL_MALFORMAT, url, fmt::format("invalid URL: {}", curl_url_strerror(rc)));
  }
  auto scheme = scheme_of(url);
  if (scheme != "http" && scheme != "https")
    return refused(CURLE_UNSUPPORTED_PROTOCOL, url, fmt::format("URL scheme \"{}\" is not http or https", scheme));
  if (!is_token(request.method)) return refused(CURLE_BAD_FUNCTION_ARGUMENT, url, "invalid HTTP method");

  auto t = std::make_shared<Transfer>();
  t->client = client;
  t->url = redact_url(url);
  t->collect = collect;
  t->max_body = max_body;
  t->head_request = request.method == "HEAD";
  t->first_https = scheme == "https";
  t->http_redirects_only_to_loopback = request.http_redirects_only_to_loopback;

  bool has_expect = false;
  for (const auto& [name, value] : request.headers.entries) {
    if (!is_token(name))
      return refused(CURLE_BAD_FUNCTION_ARGUMENT, url, fmt::format("invalid header name \"{}\"", name));
    if (!is_header_value(value))
      return refused(CURLE_BAD_FUNCTION_ARGUMENT, url, fmt::format("invalid value of header \"{}\"", name));
    if (iequals(name, "expect")) has_expect = true;
    // NOTE: "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    auto line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");

  bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (auto* bytes = std::get_if<std::string>(&request.body)) {
    t->body = std::move(*bytes);
    t->body_length = t->body.size();
  } else if (auto* range = std::get_if<FileRange>(&request.body)) {
    t->body_length = range->length;  // the file itself is opened by start_transfer
  }
  const auto& method = request.method;
  if (!has_body && (method == "POST" || method == "PUT" || method == "PATCH")) has_body = true;  // Content-Length: 0
  if (t->head_request && has_body) return refused(CURLE_BAD_FUNCTION_ARGUMENT, url, "a HEAD request has no body");

  CURL* e = t->easy = curl_easy_init();
  if (!e) return refused(CURLE_FAILED_INIT, url, "curl_easy_init failed");
  const auto& options = client->options;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, t->first_https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_SHARE, client->share->handle);
  // NOTE: HTTP/1.1 only: parallel part uploads get connections of their own instead of sharing one
  // HTTP/2 connection's window.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (options.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
  if (options.total_timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count()));
  if (options.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent->c_str());
  if (!options.use_system_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  if (options.max_idle_per_host == 0) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);

  // Trust: the client's own store, for servers and https proxies alike. libcurl itself loads nothing:
  // null paths switch off its compiled-in defaults, and its CA cache is off so it never swaps stores.
  curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &use_trust_store);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, client->trust_store);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, client.get());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  if (t->head_request) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    // NOTE: every body goes out as an upload of known size: libcurl then sends Content-Length and
    // neither chunks it nor adds a Content-Type of its own.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t->body_length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

// Waits, from a coroutine, until the transfer reaches `what`. On cancellation of the await, the wait
// ends with operation_aborted; for Head and Done the transfer is abandoned too.
template <class Token>
auto async_wait(std::shared_ptr<Transfer> t, std::shared_ptr<Engine> engine, WaitFor what, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [t = std::move(t), engine = std::move(engine), what](auto handler) mutable {
        auto give_up = [what](Transfer& transfer, Engine* e, std::unique_ptr<Waiter> w) {
          if (what != WaitFor::Data && e) {
            // NOTE: the engine needs an owning pointer for its queue.
            e->abort(transfer.shared_from_this());
          }
          w->complete(asio::error::operation_aborted);
        };
        std::uint64_t ticket = 0;
        {
          std::lock_guard lock(t->mutex);
          ticket = ++t->wait_tickets;
        }
        // NOTE: the slot is set up before the waiter is published: once published, the waiter may be
        // completed and the coroutine resumed elsewhere, and this thread must not touch the slot then.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(t), weak_engine = std::weak_ptr<Engine>(engine), ticket,
                       give_up](asio::cancellation_type) {
            auto transfer = weak.lock();
            if (!transfer) return;
            std::unique_ptr<Waiter> w;
            {
              std::lock_guard lock(transfer->mutex);
              if (transfer->waiter && transfer->waiter_ticket == ticket) w = std::move(transfer->waiter);
              else transfer->cancelled_ticket = ticket;  // not published yet, or already completed
            }
            if (w) give_up(*transfer, weak_engine.lock().get(), std::move(w));
          });
        }
        std::unique_ptr<Waiter> waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
        bool cancelled = false;
        {
          std::lock_guard lock(t->mutex);
          cancelled = t->cancelled_ticket == ticket;
          if (!cancelled && !t->ready(what)) {
            // The transfer holds the waiter until what it waits for arrives.
            t->waiter = std::move(waiter);
            t->waiter_ticket = ticket;
            t->wait_for = what;
            return;
          }
        }
        if (cancelled) give_up(*t, engine.get(), std::move(waiter));
        else waiter->complete({});  // already there
      },
      token);
}

// Abandons a transfer when the coroutine that owns it ends early (an exception, a destroyed frame).
struct AbandonUnlessDone {
  std::shared_ptr<Transfer> transfer;
  std::shared_ptr<Engine> engine;
  ~AbandonUnlessDone() {
    if (!transfer) return;
    bool done = false;
    {
      std::lock_guard lock(transfer->mutex);
      done = transfer->done;
    }
    if (!done) engine->abort(transfer);
  }
};

class ResponseStreamImpl final : public ResponseStream {
 public:
  ResponseStreamImpl(std::shared_ptr<HttpClient> client, std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t)
      : client_(std::move(client)), engine_(std::move(engine)), transfer_(std::move(t)) {
    std::lock_guard lock(transfer_->mutex);
    head_ = transfer_->head;
  }

  ~ResponseStreamImpl() override {
    bool done = false;
    {
      std::lock_guard lock(transfer_->mutex);
      done = transfer_->done;
    }
    if (!done) engine_->abort(transfer_);
  }

  const ResponseHead& head() const override { return head_; }

  rt::Task<HttpResult<std::optional<std::string>>> next() override {
    auto t = transfer_;  // NOTE: the frame may outlive a wait cancelled by a dropped stream
    bool ready = false;
    {
      std::lock_guard lock(t->mutex);
      ready = t->ready(WaitFor::Data);
    }
    if (!ready) co_await async_wait(t, engine_, WaitFor::Data, asio::use_awaitable);
    std::string piece;
    bool resume = false;
    {
      std::lock_guard lock(t->mutex);
      if (t->pieces.empty()) {
        if (t->error) co_return *t->error;
        co_return std::nullopt;
      }
      if (t->pieces.size() == 1) {
        piece = std::move(t->pieces.front());
        t->pieces.pop_front();
      } else {
        piece.reserve(t->buffered);
        for (auto& p : t->pieces) piece += p;
        t->pieces.clear();
      }
      resume = t->emptied();
    }
    if (resume) engine_->resume(t);
    co_return std::optional<std::string>(std::move(piece));
  }

  HttpResult<std::optional<std::vector<std::string>>> take_waiting(std::size_t batch,
                                                                   std::chrono::milliseconds timeout) override {
    const auto& t = transfer_;
    std::vector<std::string> taken;
    bool resume = false;
    {
      std::unique_lock lock(t->mutex);
      auto ready = [&] { return t->interrupted || t->done || t->buffered >= batch; };
      if (!ready()) {
        // NOTE: at most the high-water mark is ever buffered; a bigger batch would wait for the timeout.
        t->taker_batch = std::min(std::max<std::size_t>(batch, 1), kStreamHighWater);
        t->taker_wakeup.wait_for(lock, timeout, ready);
        t->taker_batch = 0;
      }
      if (t->interrupted) {
        HttpError e;
        e.code = CURLE_ABORTED_BY_CALLBACK;
        e.message = "error reading response body";
        e.url = t->url;
        e.cancelled = true;
        e.causes.emplace_back("the read was interrupted");
        return e;
      }
      if (t->pieces.empty()) {
        if (t->error) return *t->error;
        if (t->done) return std::optional<std::vector<std::string>>();
        return std::optional(std::move(taken));
      }
      taken.assign(std::make_move_iterator(t->pieces.begin()), std::make_move_iterator(t->pieces.end()));
      t->pieces.clear();
      resume = t->emptied();
    }
    if (resume) engine_->resume(t);
    return std::optional(std::move(taken));
  }

  void interrupt() override {
    {
      std::lock_guard lock(transfer_->mutex);
      transfer_->interrupted = true;
    }
    transfer_->taker_wakeup.notify_all();
  }

 private:
  std::shared_ptr<HttpClient> client_;  // keeps the network thread alive
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> transfer_;
  ResponseHead head_;
};

class HttpClientImpl final : public HttpClient {
 public:
  HttpClientImpl(std::shared_ptr<const ClientShared> shared, std::shared_ptr<Engine> engine)
      : shared_(std::move(shared)), engine_(std::move(engine)) {}
  ~HttpClientImpl() override { engine_->stop(); }

  rt::Task<HttpResult<Response>> send(Request request, std::optional<std::uint64_t> max_body) override {
    auto self = shared_from_this();  // the client must outlive its transfers
    auto started = co_await start_transfer(request, /*collect=*/true, max_body);
    if (!started) co_return started.release_error();
    auto t = started.release_value();
    AbandonUnlessDone guard{t, engine_};
    engine_->submit(t);
    co_await async_wait(t, engine_, WaitFor::Done, asio::use_awaitable);
    std::lock_guard lock(t->mutex);
    if (t->error) co_return *t->error;
    co_return Response{std::move(t->head), std::move(t->collected)};
  }

  rt::Task<HttpResult<std::unique_ptr<ResponseStream>>> open(Request request) override {
    auto self = shared_from_this();
    auto started = co_await start_transfer(request, /*collect=*/false, std::nullopt);
    if (!started) co_return started.release_error();
    auto t = started.release_value();
    AbandonUnlessDone guard{t, engine_};
    engine_->submit(t);
    co_await async_wait(t, engine_, WaitFor::Head, asio::use_awaitable);
    {
      std::lock_guard lock(t->mutex);
      if (!t->head_ready) {
        if (t->error) co_return *t->error;
      }
    }
    guard.transfer.reset();  // the stream owns it now
    co_return std::unique_ptr<ResponseStream>(std::make_unique<ResponseStreamImpl>(self, engine_, std::move(t)));
  }

 private:
  // Builds the transfer; a file body is opened (on the blocking pool) once the request itself is valid.
  rt::Task<HttpResult<std::shared_ptr<Transfer>>> start_transfer(Request& request, bool collect,
                                                                 std::optional<std::uint64_t> max_body) {
    auto prepared = prepare(shared_, request, collect, max_body);
    if (!prepared) co_return prepared.release_error();
    auto t = prepared.release_value();
    if (auto* range = std::get_if<FileRange>(&request.body)) {
      auto opened = co_await open_file_body(request.url, *range);
      if (!opened) co_return opened.release_error();
      t->file_body = opened.release_value();
      t->file_body->set_waker([weak = std::weak_ptr<Transfer>(t), weak_engine = std::weak_ptr<Engine>(engine_)] {
        auto transfer = weak.lock();
        auto engine = weak_engine.lock();
        if (transfer && engine) engine->resume(std::move(transfer));
      });
      t->file_body->start();
    }
    co_return t;
  }

  std::shared_ptr<const ClientShared> shared_;
  std::shared_ptr<Engine> engine_;
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlShare*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<CurlShare*>(user)->locks[data].unlock(); }

HttpError client_error(std::string cause) {
  HttpError e;
  e.message = "error building HTTP client";
  e.causes.push_back(std::move(cause));
  return e;
}

}  // namespace

HttpResult<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  static std::once_flag global_init;
  static CURLcode global_result = CURLE_OK;
  std::call_once(global_init, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_result != CURLE_OK) return client_error(curl_easy_strerror(global_result));

  auto shared = std::make_shared<ClientShared>();
  shared->options = std::move(options);
  shared->share = std::make_shared<CurlShare>();
  shared->share->handle = curl_share_init();
  if (!shared->share->handle) return client_error("curl_share_init failed");
  // NOTE: TLS sessions are kept per easy handle unless shared; every request has a fresh handle.
  curl_share_setopt(shared->share->handle, CURLSHOPT_LOCKFUNC, &share_lock);
  curl_share_setopt(shared->share->handle, CURLSHOPT_UNLOCKFUNC, &share_unlock);
  curl_share_setopt(shared->share->handle, CURLSHOPT_USERDATA, shared->share.get());
  curl_share_setopt(shared->share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  shared->trust_store = X509_STORE_new();
  if (!shared->trust_store || !load_trust(shared->trust_store, shared->options.trust))
    return client_error("no trust anchors could be loaded");

  std::string failure;
  auto engine = Engine::start(shared->options.max_idle_per_host, failure);
  if (!engine) return client_error(failure);
  return std::shared_ptr<HttpClient>(std::make_shared<HttpClientImpl>(std::move(shared), std::move(engine)));
}

}  // namespace tessaro::net

// NOTE: libcurl (7.88) makes its socket pairs without close-on-exec and offers no hook for them: the multi
// handle's wake-up pair, and one pair for every host-name lookup on its threaded resolver, open while the lookup
// runs. A child started in that moment (the browser, WebKit's own processes, the restart's new image) would
// inherit it. This definition takes the place of the C library's socketpair() in the program (libcurl's calls
// reach it) and adds close-on-exec on the threads that drive libcurl; every other call is passed on unchanged.
extern "C" int socketpair(int domain, int type, int protocol, int fds[2]) {
  if (tessaro::net::drives_libcurl) type |= SOCK_CLOEXEC;
  return static_cast<int>(::syscall(SYS_socketpair, domain, type, protocol, fds));
}
