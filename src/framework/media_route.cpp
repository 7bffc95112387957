/*
 * Serves local files and embedded media to the page over HTTP on a loopback port, under a random
 * path prefix. start() builds the prefix, listens and runs two threads on one io_context; the
 * accept loop gives each connection its own session coroutine. A session reads a request head, has
 * answer() turn it into a Reply, then writes head and body, and repeats while the connection is
 * kept. file_url and asset_url build the addresses that answer() takes apart, so both sides must
 * change together. stop() ends the loop and joins the threads.
 */
#include "framework/media_route.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "framework/http_range.hpp"
#include "framework/mime.hpp"
#include "log/log.hpp"
#include "net/url_syntax.hpp"
#include "runtime/cloexec_socket.hpp"

namespace tessaro::framework {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes awaited operations return their error code as a tuple element instead of throwing, so a
// closed connection is an ordinary branch in the coroutines.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
// Cap on the session's read buffer. A head that reaches it without a blank line is answered with
// 431.
constexpr std::size_t kMaxHead = 16 * 1024;
// The most file data one session holds in memory at a time, however large the file is.
constexpr std::size_t kChunk = 256 * 1024;
constexpr auto kIdleLimit = 30s;   // waiting for the next request on a kept connection
constexpr auto kWriteLimit = 60s;  // one chunk to a stalled reader

// Sole owner of a file descriptor. Moving leaves -1 behind, so the descriptor is closed once, by
// the last holder.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Request {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names

  // Compares exactly, so `name` must be given in lower case. The first header of a name wins.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return std::string_view(v);
    return std::nullopt;
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads the request line and headers, copying them into strings, so the result does not depend on
// the caller's buffer. Gives nothing for a malformed line, a version other than 1.0 or 1.1, or
// more than 100 headers.
std::optional<Request> parse_request(std::string_view head) {
  Request r;
  auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  auto line = head.substr(0, line_end);
  auto sp1 = line.find(' ');
  // Searching from the right leaves any extra spaces inside the target. A line with a single space
  // has sp1 == sp2 and is refused.
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  if (r.version != "HTTP/1.1" && r.version != "HTTP/1.0") return std::nullopt;
  head.remove_prefix(line_end + 2);
  while (!head.empty()) {
    auto end = head.find("\r\n");
    if (end == std::string_view::npos) end = head.size();
    auto h = head.substr(0, end);
    // The last line may lack its line break, so the step is clipped to what remains.
    head.remove_prefix(std::min(head.size(), end + 2));
    if (h.empty()) break;
    auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (r.headers.size() >= 100) return std::nullopt;
    r.headers.emplace_back(lower(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
  }
  return r;
}

std::string_view status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// What one answer sends: a status, headers, and a body from memory or from a file.
struct Reply {
  // Exactly one body source is used: `memory` when set, otherwise `file`. `length` is sent as
  // Content-Length and must match the bytes that follow; `close` ends the connection after this
  // reply, whatever the client asked for.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::vector<std::uint8_t>> memory;  // body bytes, or
  Fd file;                                                  // a file to read from
  std::uint64_t offset = 0, length = 0;                     // the body's part of either
  bool close = false;
};

// An error reply whose body is its own status phrase, such as "Not Found" for 404.
Reply refusal(int status, bool close = false) {
  Reply r;
  r.status = status;
  auto text = std::make_shared<std::vector<std::uint8_t>>();
  auto word = status_text(status);
  text->assign(word.begin(), word.end());
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  // Read before the move on the next line, which leaves `text` null.
  r.length = text->size();
  r.memory = std::move(text);
  r.close = close;
  return r;
}

}  // namespace

// Keeps the same characters as JavaScript's encodeURIComponent and encodes the rest, "/" included,
// so a whole path fits in one URL segment.
std::string percent_encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  net::url_syntax::append_percent_encoded(out, text, [](unsigned char c) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' || c == '(' || c == ')';
    return !keep;
  });
  return out;
}

// Reverses percent-encoding in a single pass: "a%20b" gives "a b", and "%2541" gives "%41", not
// "A". A "+" stays a plus. A cut-off or non-hex escape gives nothing.
std::optional<std::string> percent_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = digit(text[i + 1]), lo = digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // The result is opened as a C string, which a zero byte would cut short: the path checked and
    // the path opened would then differ.
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// State shared by the route's threads. The options and strings are set before the threads start
// and only read afterwards; the cache pair is guarded by its mutex, and `stopped` is atomic.
struct MediaRoute::Impl {
  Options options;
  std::string secret;
  std::string origin;
  std::string base;
  std::string host;  // "127.0.0.1:PORT"
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  // The last embedded asset read: a video is asked for many times, range by range.
  std::mutex cache_mutex;
  std::string cached_key;
  std::shared_ptr<const std::vector<std::uint8_t>> cached_bytes;

  // Returns the asset's bytes, or null when there is no such key. The shared pointer keeps them
  // alive for a reply still being sent after another asset has replaced them in the cache.
  std::shared_ptr<const std::vector<std::uint8_t>> embedded(const std::string& key) {
    {
      std::lock_guard lock(cache_mutex);
      if (cached_bytes && cached_key == key) return cached_bytes;
    }
    // Read outside the lock, so a request for the cached asset need not wait for it. Two threads
    // may load the same key at once; the later one simply replaces the entry.
    auto bytes = options.assets ? options.assets->get(key) : std::nullopt;
    if (!bytes) return nullptr;
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    std::lock_guard lock(cache_mutex);
    cached_key = key;
    cached_bytes = shared;
    return shared;
  }

  // Decides the whole reply without writing anything. The checks run in order: Host, method,
  // secret prefix, then the kind of target; a file or asset is touched only after all of them
  // pass. HEAD is treated like GET here, and the session leaves out the body.
  Reply answer(const Request& request) {
    auto request_origin = request.header("origin");
    bool app_origin = request_origin && *request_origin == options.app_origin;
    auto host = request.header("host");
    if (!host || *host != this->host) return refusal(403);

    // A CORS preflight, answered before the secret is looked at. It lets the app's origin send a
    // Range header, and only that origin gets the grant.
    if (request.method == "OPTIONS") {
      if (!app_origin) return refusal(403);
      Reply r;
      r.status = 204;
      r.headers = {{"Access-Control-Allow-Origin", options.app_origin},
                   {"Access-Control-Allow-Methods", "GET, HEAD"},
                   {"Access-Control-Allow-Headers", "Range"},
                   {"Access-Control-Max-Age", "600"},
                   {"Vary", "Origin"}};
      return r;
    }
    if (request.method != "GET" && request.method != "HEAD") {
      auto r = refusal(405);
      r.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
      return r;
    }

    std::string_view target = request.target;
    // The query goes first, so it becomes part of neither the prefix nor the path.
    if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
    // "/<secret>/": compared in constant time so the answer time tells nothing about the secret.
    std::string_view prefix = target.substr(0, std::min(target.size(), secret.size() + 2));
    std::string expected = "/" + secret + "/";
    // The sizes are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides, and a short target has fewer.
    if (prefix.size() != expected.size() || CRYPTO_memcmp(prefix.data(), expected.data(), expected.size()) != 0)
      return refusal(403);
    target.remove_prefix(expected.size());

    Reply reply;
    std::uint64_t size = 0;
    std::string content_type;
    if (target.starts_with("file/")) {
      // Decoded once, before the scope check, so that the string the scope allows is the very
      // string opened below.
      auto path = percent_decode(target.substr(5));
      if (!path || !options.scope || !options.scope->allows(*path)) return refusal(403);
      // NOTE: O_NONBLOCK: an admitted path that is a pipe must not hang a route thread on the open.
      Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
      struct stat st {};
      // fstat asks the open descriptor, not the path, so the type and size belong to the file that
      // will be read even if the path is replaced meanwhile. Directories, pipes and devices get
      // 404.
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refusal(404);
      size = static_cast<std::uint64_t>(st.st_size);
      content_type = std::string(mime_for_path(*path));
      reply.file = std::move(fd);
    } else if (target.starts_with("asset/")) {
      // "asset/assets/x.mp4" gives the key "/assets/x.mp4".
      auto key = percent_decode(target.substr(5));  // keeps the leading "/"
      if (!key) return refusal(403);
      content_type = std::string(mime_for_path(*key));
      // Only media types leave by this route; other embedded assets are refused before they are
      // read.
      if (!is_media_mime(content_type)) return refusal(403);
      auto bytes = embedded(*key);
      if (!bytes) return refusal(404);
      size = bytes->size();
      reply.memory = std::move(bytes);
    } else {
      return refusal(403);
    }

    auto range = parse_range(request.header("range"), size);
    reply.headers.emplace_back("Accept-Ranges", "bytes");
    reply.headers.emplace_back("Cache-Control", "no-store");
    reply.headers.emplace_back("Vary", "Origin");
    if (app_origin) reply.headers.emplace_back("Access-Control-Allow-Origin", options.app_origin);
    switch (range.kind) {
      case RangeRequest::Kind::Whole:
        reply.status = 200;
        reply.offset = 0;
        reply.length = size;
        break;
      case RangeRequest::Kind::Partial:
        reply.status = 206;
        reply.offset = range.range.start;
        reply.length = range.range.length();
        // For "bytes=0-499" of 1000 bytes this says "bytes 0-499/1000", with a length of 500.
        reply.headers.emplace_back("Content-Range",
                                   fmt::format("bytes {}-{}/{}", range.range.start, range.range.end, size));
        break;
      case RangeRequest::Kind::Unsatisfiable: {
        // A fresh reply: the prepared one is dropped, which closes its file, and the headers it
        // needs are added again.
        auto r = refusal(416);
        r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        if (app_origin) r.headers.emplace_back("Access-Control-Allow-Origin", options.app_origin);
        return r;
      }
    }
    reply.headers.emplace_back("Content-Type", content_type);
    return reply;
  }

  // Writes all of `data`, or gives false on an error or when the limit passes. Each call restarts
  // the limit, so a long file may take longer in total as long as every chunk gets through. The
  // caller keeps the bytes alive until this returns.
  asio::awaitable<bool> write_with_limit(tcp::socket& socket, asio::steady_timer& timer, asio::const_buffer data) {
    timer.expires_after(kWriteLimit);
    auto result = co_await (asio::async_write(socket, data, nothrow) || timer.async_wait(nothrow));
    // The first of the two to finish cancels the other; index 1 means the timer won.
    if (result.index() == 1) co_return false;
    auto [ec, n] = std::get<0>(result);
    co_return !ec;
  }

  // One connection, from accept to close. The coroutine owns the socket, so every co_return closes
  // it.
  asio::awaitable<void> session(tcp::socket socket) {
    asio::steady_timer timer(socket.get_executor());
    // Kept across requests: a read may bring in bytes of the next request, which stay here for the
    // next turn.
    std::string buffer;
    for (;;) {
      timer.expires_after(kIdleLimit);
      auto result =
          co_await (asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", nothrow) ||
                    timer.async_wait(nothrow));
      if (result.index() == 1) co_return;
      auto [ec, n] = std::get<0>(result);
      Reply reply;
      bool keep_alive = false;
      bool head_only = false;
      // The buffer filled up without a blank line. Where the next request would start is unknown,
      // so the connection closes after the reply.
      if (ec == asio::error::not_found) {
        reply = refusal(431, true);
      } else if (ec) {
        co_return;
      } else {
        auto request = parse_request(std::string_view(buffer).substr(0, n));
        // Removes just this head. The parsed request holds copies, so it stays valid.
        buffer.erase(0, n);
        if (!request) {
          reply = refusal(400, true);
        } else if (request->header("transfer-encoding") ||
                   (request->header("content-length") && *request->header("content-length") != "0")) {
          // Closing matters here: unread body bytes would otherwise be taken for the next request
          // head.
          reply = refusal(400, true);  // nothing here takes a request body
        } else {
          reply = answer(*request);
          head_only = request->method == "HEAD";
          auto connection = lower(request->header("connection").value_or(""));
          // HTTP/1.1 keeps the connection unless told "close"; HTTP/1.0 closes it unless told
          // "keep-alive".
          keep_alive = request->version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";
        }
      }
      if (reply.close) keep_alive = false;

      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, status_text(reply.status));
      for (const auto& [k, v] : reply.headers) head += fmt::format("{}: {}\r\n", k, v);
      // For HEAD this is the length a GET would send, though no body follows.
      head += fmt::format("Content-Length: {}\r\nConnection: {}\r\n\r\n", reply.length,
                          keep_alive ? "keep-alive" : "close");
      if (!co_await write_with_limit(socket, timer, asio::buffer(head))) co_return;

      if (!head_only && reply.length > 0) {
        if (reply.memory) {
          if (!co_await write_with_limit(socket, timer,
                                         asio::buffer(reply.memory->data() + reply.offset, reply.length)))
            co_return;
        } else {
          // A 600 KiB body goes out in pieces of at most 256, 256 and 88 KiB; a body smaller than
          // a chunk gets a smaller buffer.
          std::vector<char> chunk(std::min<std::uint64_t>(kChunk, reply.length));
          std::uint64_t sent = 0;
          while (sent < reply.length) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), reply.length - sent));
            // pread takes the position explicitly, so `offset + sent` alone decides what is read.
            // A short read is fine: `sent` grows by what actually arrived.
            auto got = ::pread(reply.file.get(), chunk.data(), want, static_cast<off_t>(reply.offset + sent));
            if (got <= 0) {
              // The file shrank or failed under us: the promised length cannot be kept, so drop the link.
              log::debug(log::target::framework, "media route: file read ended early",
                         {{"error", got < 0 ? std::string(strerror(errno)) : std::string("end of file")}});
              co_return;
            }
            if (!co_await write_with_limit(socket, timer, asio::buffer(chunk.data(), static_cast<std::size_t>(got))))
              co_return;
            sent += static_cast<std::uint64_t>(got);
          }
        }
      }
      if (!keep_alive) {
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Each connection gets its own strand, so its read, write and timer handlers never run at
      // the same time although two threads serve the io_context.
      auto [ec, socket] = co_await rt::accept_cloexec(acceptor, asio::make_strand(io));
      if (ec) {
        if (stopped.load() || ec == asio::error::operation_aborted) co_return;
        log::debug(log::target::framework, "media route: accept failed", {{"error", ec.message()}});
        continue;
      }
      std::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);  // head and body go out as separate writes
      // Fetched before the call below, because the order in which arguments are evaluated is not
      // fixed and the socket may already have been moved from.
      auto executor = socket.get_executor();
      asio::co_spawn(executor, session(std::move(socket)), asio::detached);
    }
  }
};

MediaRoute::MediaRoute(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The threads must be joined before they are destroyed: destroying a joinable std::thread ends the
// process.
MediaRoute::~MediaRoute() { stop(); }

// Sets everything up before any thread runs, and returns an Error if there is no randomness or the
// port cannot be opened. On success the route is already accepting connections.
FwResult<std::unique_ptr<MediaRoute>> MediaRoute::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  std::array<unsigned char, 24> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return Error("media route: no random source for the secret prefix");
  // 24 random bytes become 48 hex digits, so the prefix needs no escaping in a URL.
  for (auto b : random) impl->secret += fmt::format("{:02x}", b);

  std::error_code ec;
  // Port 0 lets the system choose a free port. The real number is known only after bind, which is
  // why host, origin and base are built further down.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  // NOTE: close-on-exec listener and connections: no program started by us holds the route's port.
  ec = rt::open_cloexec(impl->acceptor, endpoint.protocol());
  // Each step runs only if the one before it succeeded, so `ec` keeps the first failure for the
  // message.
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(fmt::format("media route: cannot listen on 127.0.0.1: {}", ec.message()));
  auto port = impl->acceptor.local_endpoint().port();
  impl->host = fmt::format("127.0.0.1:{}", port);
  impl->origin = "http://" + impl->host;
  impl->base = impl->origin + "/" + impl->secret + "/";

  // Queued before the threads start: io.run() returns as soon as it has no work, and the pending
  // accept keeps it going.
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  // Two threads: a slow disk read for one player never stalls another request.
  for (int i = 0; i < 2; ++i)
    impl->threads.emplace_back([io = &impl->io] {
      pthread_setname_np(pthread_self(), "media-route");
      io->run();
    });
  return std::unique_ptr<MediaRoute>(new MediaRoute(std::move(impl)));
}

// Only the first call does the work; later ones return at once. io.stop() makes run() return
// without finishing open transfers. Must not be called from one of the route's own threads, which
// would be joining itself.
void MediaRoute::stop() {
  if (!impl_ || impl_->stopped.exchange(true)) return;
  impl_->io.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

const std::string& MediaRoute::origin() const { return impl_->origin; }
const std::string& MediaRoute::base() const { return impl_->base; }
// The path is encoded as one segment: "/a/b.mp4" ends in "file/%2Fa%2Fb.mp4", and percent_decode
// in answer() restores it.
std::string MediaRoute::file_url(std::string_view path) const {
  return impl_->base + "file/" + percent_encode_component(path);
}
std::string MediaRoute::asset_url(std::string_view key) const {
  // Keys are "/assets/x.mp4": each segment encoded, the slashes kept.
  std::string out = impl_->base + "asset";
  std::size_t start = 0;
  // For "/assets/x.mp4" the first segment is empty and adds only the "/", then "assets/" and
  // "x.mp4" follow. `<=` allows a key ending in "/": its last segment is empty and the loop ends
  // there.
  while (start <= key.size()) {
    auto slash = key.find('/', start);
    auto segment = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (start > 0 || !segment.empty()) out += percent_encode_component(segment);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace tessaro::framework
