// The web context, the three custom schemes (app, ipc, asset), the main window's view with the bridge,
// navigation rules, and event delivery into the page. Main thread only, except work handed to the
// blocking pool (asset decoding, file reads), whose results come back through main_thread::post.
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "context/app_context.hpp"
#include "framework/app_core.hpp"
#include "framework/http_range.hpp"
#include "framework/main_thread.hpp"
#include "framework/mime.hpp"
#include "framework/start_failure.hpp"
#include "framework/web_rules.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::framework {
extern const char* const kBridgeScript;  // bridge.js, embedded at build time
}

namespace tessaro::framework::detail {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Whether GL here is Mesa's software renderer: no DRM render node (no GPU, as in virtual machines and many
// small ones), or software GL asked for by the user.
bool gl_is_software() {
  // Unset, empty and "0" all leave the decision to the device scan below.
  if (const char* forced = g_getenv("LIBGL_ALWAYS_SOFTWARE"); forced && *forced && std::string_view(forced) != "0")
    return true;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable /dev/dri from throwing: the loop then
  // ends and the answer is software GL. A render node is an entry such as renderD128; a card0
  // entry alone does not count.
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

constexpr std::string_view kNoncePlaceholder = "__TESSARO_SCRIPT_NONCE__";
// A Range answer larger than this is cut short (with a Content-Range that says so); players ask again.
constexpr std::uint64_t kMaxRangeChunk = 16ull << 20;

// A strong reference to a scheme request that may be dropped on any thread: the unref happens on the
// main thread, where WebKit objects live.
class RequestRef {
 public:
  // Takes a reference of its own, so the request outlives the scheme callback while a pool thread
  // prepares the answer. Copies are deleted because two holders would both drop this one
  // reference; sharing goes through a shared_ptr.
  explicit RequestRef(WebKitURISchemeRequest* request) : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  RequestRef(const RequestRef&) = delete;
  RequestRef& operator=(const RequestRef&) = delete;
  ~RequestRef() {
    // The pointer is copied to a local because the lambda may run after this object is gone, when
    // reading request_ through this would be invalid.
    auto* r = request_;
    main_thread::run_or_post([r] { g_object_unref(r); });
  }
  WebKitURISchemeRequest* get() const { return request_; }

 private:
  WebKitURISchemeRequest* request_;
};

// Names are stored in lower case and in arrival order, which lets find_header compare them
// exactly. A header that was sent twice gives two entries.
Headers request_headers(WebKitURISchemeRequest* request) {
  Headers out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    std::string lower(name);
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.emplace_back(std::move(lower), value ? value : "");
  }
  return out;
}

// The name must be given in lower case, as request_headers stores it. If a header is repeated, the
// first value wins.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

// Finishes a request with a status, headers and a body stream of `length` bytes (-1: unknown).
void respond_stream(WebKitURISchemeRequest* request, int status, const Headers& headers, GInputStream* body,
                    gint64 length) {
  // The response takes its own reference to the body stream. The caller keeps the one it passed in
  // and drops it afterwards, as the respond functions below do.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : headers) {
    soup_message_headers_append(out, k.c_str(), v.c_str());
    // NOTE: the content type must be in the headers too, or scripts see none.
    if (k == "Content-Type") webkit_uri_scheme_response_set_content_type(response, v.c_str());
  }
  // The response takes over the header list here, so it is not freed in this function and must not
  // be used after this call.
  webkit_uri_scheme_response_set_http_headers(response, out);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// g_bytes_new copies the text, so the view need only stay valid during this call. That suits short
// texts and literals; large bodies go through the two functions below.
void respond(WebKitURISchemeRequest* request, int status, const Headers& headers, std::string_view body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  respond_stream(request, status, headers, stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A text body handed over whole: the stream reads the string itself (a large command answer is not copied).
void respond_owned_text(WebKitURISchemeRequest* request, int status, const Headers& headers, std::string body) {
  // The string moves to the heap and the GBytes owns it from then on. WebKit may still be reading
  // after this function returns, so the string is deleted by the free function when the last
  // reference goes, not here.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  respond_stream(request, status, headers, stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void respond_bytes(WebKitURISchemeRequest* request, int status, const Headers& headers,
                   std::vector<std::uint8_t> body) {
  // The same hand-over as for text, for binary bodies. An empty vector is fine: GBytes accepts a
  // null pointer when the size is 0, which the 416 answer of the asset scheme relies on.
  auto* owned = new std::vector<std::uint8_t>(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  respond_stream(request, status, headers, stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// 18 random bytes are a multiple of three, so base64 gives exactly 24 characters with no "="
// padding at the end.
std::string random_nonce() {
  std::array<unsigned char, 18> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  gchar* b64 = g_base64_encode(raw.data(), raw.size());
  std::string out(b64);
  g_free(b64);
  return out;
}

// ---- app scheme: the embedded web app --------------------------------------------------------------

struct ServedAsset {
  // The asset scheme builds its replies in this struct too and sets 206, 404 or 416 here. Its
  // whole-file answer passes 200 directly and leaves the body empty.
  int status = 200;
  Headers headers;
  std::vector<std::uint8_t> body;
};

// Runs on a pool thread, so it returns plain data and leaves the WebKit calls to the main-thread
// callback in on_app_scheme. A missing asset, or no asset store at all, becomes an ordinary 404
// answer and not an error.
ServedAsset serve_asset(const AppCore& app, std::string path) {
  ServedAsset out;
  auto asset = app.context.assets ? app.context.assets->resolve(path) : std::nullopt;
  if (!asset) {
    out.status = 404;
    out.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    std::string_view text = "not found";
    out.body.assign(text.begin(), text.end());
    log::warn(log::target::framework, "asset not found", {{"path", path}});
    return out;
  }
  // The type and the policy go by the key the store returned, not by the path that was asked for.
  auto mime = mime_for_path(asset->key);
  out.body = std::move(asset->bytes);
  out.headers = {
      {"Content-Type", std::string(mime)}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}};
  const std::string media_origin = app.media ? app.media->origin() : std::string();
  if (is_html_mime(mime)) {
    // Each nonce placeholder in the page gets a fresh value, which the policy then admits.
    std::string page(out.body.begin(), out.body.end());
    std::vector<std::string> nonces;
    // The search resumes behind the inserted nonce, so replaced text is not scanned again: a
    // placeholder at 100 is replaced by 24 characters and the next search starts at 124. Two
    // placeholders give two different nonces, and both must reach page_policy below, or the
    // browser would block the script whose nonce is absent from the policy.
    for (auto at = page.find(kNoncePlaceholder); at != std::string::npos; at = page.find(kNoncePlaceholder, at)) {
      nonces.push_back(random_nonce());
      page.replace(at, kNoncePlaceholder.size(), nonces.back());
      at += nonces.back().size();
    }
    out.body.assign(page.begin(), page.end());
    out.headers.emplace_back("Content-Security-Policy", app.options.page_policy(asset->key, nonces, media_origin));
  } else if (is_script_mime(mime)) {
    // A worker does not inherit the page's policy: every script answer carries it.
    out.headers.emplace_back("Content-Security-Policy", app.options.page_policy(asset->key, {}, media_origin));
  }
  return out;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const auto& origin = app->options.app_origin;
  // The slash is part of the test, so an address that only begins with the origin's text, such as
  // one with a longer host name, gets a 404.
  if (!(uri == origin || uri.starts_with(origin + "/"))) {
    respond(request, 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "not found");
    return;
  }
  // The address of the bare origin may come without a path; it is looked up as "/".
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path && *raw_path ? raw_path : "/";
  auto ref = std::make_shared<RequestRef>(request);
  // Decoding an asset can take tens of milliseconds: not on the main thread.
  asio::post(rt::blocking_pool(), [app, ref, path = std::move(path)]() mutable {
    auto served = std::make_shared<ServedAsset>(serve_asset(*app, std::move(path)));
    // Back on the main thread, the only place where the request is touched again. The body is
    // moved out, so this callback can run only once. The pool job before it holds app as a plain
    // pointer, so the AppCore must outlive work queued in the pool.
    main_thread::post(
        [ref, served] { respond_bytes(ref->get(), served->status, served->headers, std::move(served->body)); });
  });
}

// ---- asset scheme: admitted local files -------------------------------------------------------------

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const Headers text_type = {{"Content-Type", "text/plain; charset=utf-8"}};
  constexpr std::string_view prefix = "asset://localhost/";
  if (!uri.starts_with(prefix)) {
    respond(request, 403, text_type, "forbidden");
    return;
  }
  std::string_view rest = std::string_view(uri).substr(prefix.size());
  // The query and fragment are cut off before decoding, so an encoded question mark stays part of
  // the file name: "a%3Fb?x=1" is cut to "a%3Fb" and decodes to "a?b". Decoding first would cut
  // the name at the wrong place.
  if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
  // Literal paths only: the decoded text must be exactly an admitted path.
  auto path = percent_decode(rest);
  // Text that cannot be decoded gets the same 403 as a path outside the scope. The decoded text is
  // what the scope sees and what is opened later, with no change in between.
  if (!path || !app->scope->allows(*path)) {
    respond(request, 403, text_type, "forbidden");
    return;
  }
  // The headers are read here because the request belongs to the main thread. The pool job gets
  // copies of the path, the Range value and the origin, and carries ref only to hand it back.
  auto headers = request_headers(request);
  auto range_header = find_header(headers, "range");
  auto ref = std::make_shared<RequestRef>(request);
  asio::post(rt::blocking_pool(), [ref, path = std::move(*path), range_header, origin = app->options.app_origin] {
    auto reply = std::make_shared<ServedAsset>();
    // Set before the file is opened, so the 404 and 416 answers carry the CORS header as well and
    // the page can read their status.
    reply->headers = {
        {"Access-Control-Allow-Origin", origin}, {"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}};
    // NOTE: O_NONBLOCK: an admitted path that is a pipe must not hang a pool thread on the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    // The type and size come from the open descriptor, so the file that is checked is the one that
    // is read. Directories, pipes and devices get the same 404 as a missing file.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0) ::close(fd);
      reply->status = 404;
      reply->headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      std::string_view text = "not found";
      reply->body.assign(text.begin(), text.end());
      main_thread::post(
          [ref, reply] { respond_bytes(ref->get(), reply->status, reply->headers, std::move(reply->body)); });
      return;
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    auto range = parse_range(range_header ? std::optional<std::string_view>(*range_header) : std::nullopt, size);
    if (range.kind == RangeRequest::Kind::Unsatisfiable) {
      ::close(fd);
      reply->status = 416;
      reply->headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      main_thread::post([ref, reply] { respond_bytes(ref->get(), reply->status, reply->headers, {}); });
      return;
    }
    reply->headers.emplace_back("Content-Type", std::string(mime_for_path(path)));
    if (range.kind == RangeRequest::Kind::Whole) {
      // The whole file streams from the descriptor checked above (never the path again: it may have been
      // swapped for a pipe meanwhile); WebKit reads it in pieces.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // The stream owns the descriptor from here on and closes it, which is why this branch has no
      // close call. Non-blocking mode was wanted for the open alone and is switched off before the
      // stream gets the descriptor.
      GInputStream* stream = g_unix_input_stream_new(fd, /*close_fd=*/TRUE);
      // The one reference to the stream travels into the callback, which drops it after the
      // response has taken its own. The size announced is the one fstat reported.
      main_thread::post([ref, reply, stream, size] {
        reply->headers.emplace_back("Content-Length", std::to_string(size));
        respond_stream(ref->get(), 200, reply->headers, stream, static_cast<gint64>(size));
        g_object_unref(stream);
      });
      return;
    }
    auto start = range.range.start;
    // The limit is 16,777,216 bytes. A range of 50,000,000 bytes from the start of a file of that
    // size is cut to it, and the answer says "bytes 0-16777215/50000000", from which a player sees
    // where to ask next.
    auto length = std::min<std::uint64_t>(range.range.length(), kMaxRangeChunk);
    reply->body.resize(length);
    std::uint64_t got = 0;
    while (got < length) {
      // A read may return fewer bytes than asked for, so the loop continues at start + got until
      // the length is reached. The end of the file or an error stops it, and the bytes read so far
      // still count.
      auto n = ::pread(fd, reply->body.data() + got, length - got, static_cast<off_t>(start + got));
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // Reached when the first read gives nothing, for instance because the file shrank after fstat.
    // There is no valid Content-Range for zero bytes, so this becomes a 416.
    if (got == 0) {
      reply->status = 416;
      reply->headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      reply->body.clear();
    } else {
      // Removes the zero bytes that the resize above put in and the reads did not fill.
      reply->body.resize(got);
      reply->status = 206;
      // The end position is inclusive, hence the minus one: 50 bytes read from position 100 are
      // "100-149".
      reply->headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, start + got - 1, size));
    }
    main_thread::post(
        [ref, reply] { respond_bytes(ref->get(), reply->status, reply->headers, std::move(reply->body)); });
  });
}

// ---- ipc scheme: command requests -------------------------------------------------------------------

Headers ipc_answer_headers(const std::string& app_origin, std::string_view content_type) {
  // The order matters: reject_now removes the two Access-Control entries by their positions, 1 and
  // 2. Anything inserted before or between them must be matched there.
  return {{"Content-Type", std::string(content_type)},
          {"Access-Control-Allow-Origin", app_origin},
          {"Access-Control-Expose-Headers", "Content-Type, Content-Length"},
          {"Cache-Control", "no-store"}};
}

void reject_now(const AppCore& app, WebKitURISchemeRequest* request, int status, const std::string& text,
                bool app_origin) {
  auto headers = ipc_answer_headers(app.options.app_origin, "application/json");
  // The end of the erased span is exclusive, so entries 1 and 2 go and Content-Type and
  // Cache-Control stay. Without the CORS headers, a page of another origin cannot read the
  // refusal.
  if (!app_origin) headers.erase(headers.begin() + 1, headers.begin() + 3);  // no CORS for strangers
  // The text is sent as a JSON string, quoted and escaped, to agree with the content type.
  respond(request, status, headers, to_json_text(nlohmann::json(text)));
}

// The one waiting page call behind a Responder.
struct PendingCall {
  // The request is held strongly, so it can still be answered after a long command. The window is
  // held weakly, so a command that is still running does not keep a closed window in memory.
  RequestRef request;
  std::weak_ptr<WindowCore> window;
  PendingCall(WebKitURISchemeRequest* r, std::weak_ptr<WindowCore> w) : request(r), window(std::move(w)) {}

  // Main thread. Nothing happens once the view is gone.
  void finish(Answer answer) {
    // Both locks are held in locals until the answer is handed over, so neither the window nor the
    // app can go away halfway through. If either is gone already, the answer is dropped and
    // nothing is reported.
    auto w = window.lock();
    auto app = w ? w->app.lock() : nullptr;
    if (!app || !w->alive.load() || !w->view) return;
    const auto& origin = app->options.app_origin;
    // Both successful kinds answer with 200 and differ in their Content-Type; a rejection is a 400
    // with JSON text. That lets the page tell a failed command from a result without looking into
    // the body.
    switch (answer.kind) {
      case Answer::Kind::Json:
        respond_owned_text(request.get(), 200, ipc_answer_headers(origin, "application/json"),
                           std::move(answer.json_text));
        break;
      case Answer::Kind::Bytes:
        respond_bytes(request.get(), 200, ipc_answer_headers(origin, "application/octet-stream"),
                      std::move(answer.bytes));
        break;
      case Answer::Kind::Rejection:
        respond(request.get(), 400, ipc_answer_headers(origin, "application/json"), answer.json_text);
        break;
    }
  }
};

// The state of one asynchronous body read. on_ipc_scheme fills it and releases it to GIO as a raw
// pointer, and body_read_done takes it back. The stream in out is a counted reference that
// body_read_done must drop on every path; app is not owned.
struct BodyRead {
  AppCore* app;
  std::shared_ptr<PendingCall> call;
  InvokeRequest request;
  GMemoryOutputStream* out;
};

void body_read_done(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership back at once, so each return below frees the state.
  std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
  GError* error = nullptr;
  g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
  auto call = read->call;
  // The sink may be called from any thread, as it only posts to the main thread, where finish has
  // to run. The captured call keeps the page's request open until the answer is there.
  auto responder = Responder::with_sink(
      [call](Answer answer) {
        main_thread::post([call, answer = std::move(answer)]() mutable { call->finish(std::move(answer)); });
      },
      read->request.command);
  if (error) {
    responder.reject(
        fmt::format("command {}: the request body could not be read: {}", read->request.command, error->message));
    g_error_free(error);
    g_object_unref(read->out);
    return;
  }
  // The bytes may be taken only from a closed stream; the close-target flag given to the splice
  // has seen to that.
  GBytes* bytes = g_memory_output_stream_steal_as_bytes(read->out);
  g_object_unref(read->out);
  gsize size = 0;
  auto* data_ptr = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
  auto content_type = read->request.header("content-type").value_or("");
  // Tested before the empty case, so an empty binary body stays an empty byte list and does not
  // become a JSON object. A prefix match lets parameters follow the type. A request with no
  // content type is treated as JSON.
  if (content_type.starts_with("application/octet-stream")) {
    read->request.body = Bytes(data_ptr, data_ptr + size);
  } else if (size == 0) {
    read->request.body = nlohmann::json::object();
  } else {
    // Exceptions are switched off because one must not unwind through the C code of GIO that
    // called this function. Bad text comes back as a discarded value and is turned into a
    // rejection.
    auto parsed = nlohmann::json::parse(data_ptr, data_ptr + size, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      g_bytes_unref(bytes);
      responder.reject(fmt::format("command {}: the arguments are not valid JSON", read->request.command));
      return;
    }
    read->request.body = std::move(parsed);
  }
  // The body now holds its own copy or the parsed value, so nothing points into these bytes any
  // more.
  g_bytes_unref(bytes);
  read->app->dispatch(std::move(read->request), std::move(responder));
}

// The checks run from caller to method to command name, and the body is read only when all have
// passed; a refused request costs no body read. From there the path is body_read_done, dispatch,
// the responder's sink, and PendingCall::finish.
void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  auto window = app->window_of_view(webkit_uri_scheme_request_get_web_view(request));
  auto headers = request_headers(request);
  auto origin = find_header(headers, "origin");
  auto key = find_header(headers, kInvokeKeyHeader);
  // Judged by the Origin header alone, apart from the verdict. A frame with the app origin but a
  // wrong key still gets the CORS headers and can read why it was refused.
  bool app_origin = origin && *origin == app->options.app_origin;
  IpcCallerInfo caller{.from_main_window = window && window->label == app->options.main_window && window->alive.load()};
  // The caller info only views these strings, so origin and key must stay alive until
  // check_ipc_caller has returned.
  if (origin) caller.origin = *origin;
  if (key) caller.key = *key;
  auto verdict = check_ipc_caller(caller, app->options.app_origin, app->invoke_key);
  if (verdict != IpcCaller::Allowed) {
    log::warn(log::target::framework, "ipc request refused",
              {{"reason", ipc_refusal_text(verdict)}, {"origin", origin.value_or("none")}});
    reject_now(*app, request, 403, ipc_refusal_text(verdict), app_origin);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    reject_now(*app, request, 405, "ipc requests must use POST", app_origin);
    return;
  }
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  constexpr std::string_view prefix = "ipc://localhost/";
  std::optional<std::string> command;
  if (uri.starts_with(prefix)) {
    auto rest = uri.substr(prefix.size());
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    // A name that cannot be decoded leaves command empty and so ends in the same 404 as a missing
    // one. As in the asset scheme, the query is cut first: "a%2Fb?x" names the command "a/b".
    command = percent_decode(rest);
  }
  if (!command || command->empty()) {
    reject_now(*app, request, 404, "no command was named", app_origin);
    return;
  }

  auto read = std::make_unique<BodyRead>();
  read->app = app;
  read->call = std::make_shared<PendingCall>(request, window);
  read->request.command = std::move(*command);
  read->request.window_label = window->label;
  // The check above has shown that the request's Origin equals this value.
  read->request.origin = app->options.app_origin;
  // The invoke key is left out, so the request passed to dispatch does not contain it. The strings
  // are moved, so headers must not be read after this loop; origin and key are separate copies.
  for (auto& [k, v] : headers)
    if (k != kInvokeKeyHeader) read->request.headers.emplace_back(std::move(k), std::move(v));
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  read->out = G_MEMORY_OUTPUT_STREAM(g_memory_output_stream_new_resizable());
  // A request without a body gets an empty stream and takes the same path as the others; unless it
  // is marked as binary, its arguments become an empty JSON object.
  if (!body) body = g_memory_input_stream_new();
  // Taken out before the call because read is empty after release(), and the order in which
  // arguments are evaluated is not fixed.
  auto* out = G_OUTPUT_STREAM(read->out);
  // Reads the body without holding up the main loop. GIO keeps both streams referenced until the
  // callback has run, so the local reference to body can be dropped right after this.
  g_output_stream_splice_async(
      out, body,
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE | G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, nullptr, body_read_done, read.release());
  g_object_unref(body);
}

// ---- the view ---------------------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  const auto* app = static_cast<const AppCore*>(data);
  // FALSE passes the other kind of decision, about responses, to WebKit's own handling. TRUE at
  // the end tells WebKit that the decision has been made here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing address becomes empty text, which matches no rule and is refused.
  std::string_view address = uri ? uri : "";
  auto verdict =
      navigation_verdict(address, app->options.app_origin, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                         webkit_navigation_action_is_user_gesture(action));
  switch (verdict) {
    case Navigation::Allow: webkit_policy_decision_use(decision); break;
    case Navigation::OpenInBrowser: {
      // The view must drop the navigation as well, or the link would open in the browser and
      // replace the app's page too.
      webkit_policy_decision_ignore(decision);
      auto status = open_in_browser(address);
      if (!status.ok())
        log::warn(log::target::framework, "opening a link in the browser failed", {{"error", status.error().text()}});
      break;
    }
    case Navigation::Refuse:
      log::debug(log::target::framework, "navigation refused", {{"uri", std::string(address)}});
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// Returning no widget tells WebKit that no new view is made, so a page's request for a window of
// its own comes to nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  // Committed is the moment when the new document takes the place of the old one. Earlier, the old
  // page is still there and still needs its listeners.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto window = app->window_of_view(view);
  // A new document starts with no listeners; its bridge registers them again.
  if (window && window->label == app->options.main_window) app->events.page_reset();
}

void on_view_close(WebKitWebView* view, gpointer) {
  // Raised by automation ending its session (and by window.close()): the window goes.
  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view)); top && GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

// A web process that crashed or ran out of memory leaves a blank view: the page is loaded again, once per end.
// A second end within a minute means the page itself brings it down; reloading again would only loop, so the
// program says so in the start-failure dialog and ends.
constexpr std::chrono::seconds kWebProcessLoopWindow{60};

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                         : "terminated by the program";
  auto window = app->window_of_view(view);
  // An end caused by the program itself, an end during exit, or one in a view with no known window
  // is only logged. It leaves last_web_process_end as it was, so it does not count towards the
  // loop test.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !window || app->exiting.load()) {
    log::warn(log::target::framework, "the web process ended", {{"reason", why}});
    return;
  }
  auto now = std::chrono::steady_clock::now();
  // Stores this end and fetches the one before it in a single step. Ends at 0 s and 45 s are 45 s
  // apart and count as a loop; ends at 0 s and 90 s lead to two reloads, and the next end is
  // measured from 90 s. The steady clock keeps changes of the system time out of this.
  auto previous = std::exchange(window->last_web_process_end, now);
  if (previous && now - *previous < kWebProcessLoopWindow) {
    start_failed(fmt::format("the web process of window \"{}\" ended twice within a minute ({})", window->label, why),
                 fmt::format("页面进程在一分钟内两次异常结束（{}），页面无法继续运行。", why));
  }
  log::warn(log::target::framework, "the web process ended; loading the page again",
            {{"reason", why}, {"window", window->label}});
  webkit_web_view_reload(view);
}

// Wraps the script in a function that is called at once with the configuration as a JSON literal.
// The line break before the closing brace keeps a line comment at the end of the script from
// swallowing it. The result contains the invoke key, so it must be given to the main window's view
// only.
std::string bridge_source(const AppCore& app) {
  nlohmann::json config = {{"origin", app.options.app_origin},
                           {"global", app.options.bridge_global},
                           {"ipc", "ipc://localhost/"},
                           {"key", app.invoke_key},
                           {"media", app.media ? app.media->base() : std::string()}};
  return "(function (config) {\n" + std::string(kBridgeScript) + "\n})(" + to_json_text(config) + ");\n";
}

// Automation gets the view that already exists, not a new one. WebKit accepts it because
// create_web_view marked it as controlled by automation when constructing it.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  auto main = app->find_window(app->options.main_window);
  if (!main || !main->view) {
    log::warn(log::target::framework, "automation asked for a view before the main window exists");
    return nullptr;
  }
  return main->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppCore*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_get_prgname());
  const auto& v = app->context.package.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Connected while the session is starting, because the session raises this signal when its
  // client asks for a view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
  log::info(log::target::framework, "automation session started");
}

void delivered(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  // The finish call is needed even though the result is not used: it hands over the value, which
  // must be released, or the error. A failed delivery is logged and not tried again.
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    log::debug(log::target::framework, "event delivery failed", {{"error", error->message}});
    g_error_free(error);
  }
  if (value) g_object_unref(value);
}

}  // namespace

bool automation_enabled(const AppCore& app) {
#ifdef TESSARO_AUTOMATION
  // The option counts only in builds with TESSARO_AUTOMATION defined; in others it is ignored and
  // the answer is false. The context, the console setting and the view all ask here, so they
  // agree.
  return app.options.automation;
#else
  (void)app;
  return false;
#endif
}

// Must run before create_web_view, which takes its context from app.web_context. The scheme
// handlers keep the address of app with no release function, so app must outlive the context.
FwStatus create_web_context(AppCore& app) {
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", (app.data_dir / "webview").c_str(), "base-cache-directory",
                                      (app.cache_dir / "webview").c_str(), nullptr);
  app.web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  WebKitWebContext* context = app.web_context;
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Has to be set before the first web process starts, so it stands here, ahead of any view.
  webkit_web_context_set_sandbox_enabled(context, TRUE);

  const auto& origin = app.options.app_origin;
  const std::string app_scheme = origin.substr(0, origin.find("://"));
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_app_scheme, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_scheme, &app, nullptr);
  webkit_web_context_register_uri_scheme(context, "asset", on_asset_scheme, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked as secure so that WebKit does not block requests between these schemes as mixed
  // content.
  for (const char* scheme : {app_scheme.c_str(), "ipc", "asset"})
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  // The page belongs to the app scheme, so its requests to ipc and asset are cross-origin. WebKit
  // allows such fetches only to schemes listed here, and the handlers add the matching
  // Access-Control-Allow-Origin. The app scheme needs no entry for the page's own files.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "asset");

  if (automation_enabled(app)) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
  return {};
}

// Builds and wires up the view but loads nothing. The view is returned as a new widget with a
// floating reference, which the container it is put into takes over.
WebKitWebView* create_web_view(AppCore& app, const std::shared_ptr<WindowCore>& window) {
  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  const gboolean developer_tools = FALSE;
#else
  const gboolean developer_tools = TRUE;
#endif
  g_object_set(settings, "enable-developer-extras", developer_tools, "javascript-can-open-windows-automatically", FALSE,
               "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
               "enable-back-forward-navigation-gestures", FALSE, "enable-page-cache", FALSE,
               "media-playback-requires-user-gesture", FALSE, "enable-write-console-messages-to-stdout",
               automation_enabled(app) ? TRUE : FALSE, nullptr);

  // A window hidden to the tray keeps its page at full speed: uploads are driven by the page's timers,
  // which WebKit would otherwise slow to one tick a second while the view is not visible.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  // These switches have no property of their own, so they are looked up by identifier. One that
  // the installed WebKit does not know is simply not found, and the setting is skipped without an
  // error.
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    std::string_view id = webkit_feature_get_identifier(feature);
    if (id == "HiddenPageDOMTimerThrottling" || id == "PageVisibilityBasedProcessSuppression")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);

  // With software GL, WebKit's compositor redraws the whole window on the CPU for every change (a clock's tick,
  // a video frame); painting only what changed, in software, costs a fraction of that. With a GPU it stays.
  if (gl_is_software()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log::debug(log::target::framework, "software GL: the web view paints without compositing");
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Other windows get an empty content manager: no bridge and no key. on_ipc_scheme would refuse
  // their commands in any case, because of the window's label.
  if (window->label == app.options.main_window) {
    // The bridge goes into the app origin's top frame only; the script checks both again itself.
    const std::string pattern = app.options.app_origin + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    // Injected at document start, so the bridge is in place before the page's own scripts run. The
    // allow list must end with a null pointer.
    WebKitUserScript* script = webkit_user_script_new(bridge_source(app).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  // The context, the content manager and the automation flag can be set only while the view is
  // being constructed, hence g_object_new with properties and no setters afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context, "settings", settings,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            automation_enabled(app) ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  // All five handlers receive the address of app without owning it, so app must outlive the view.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &app);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &app);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), &app);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &app);
  return view;
}

void deliver_to_page(AppCore& app, const Event& event) {
  auto main = app.find_window(app.options.main_window);
  // An event that comes before the main view exists or after it has closed is dropped; nothing is
  // queued for later.
  if (!main || !main->alive.load() || !main->view) return;
  // GVariant strings must be valid UTF-8. With the length given, this check also turns away a name
  // that contains a zero byte, which would otherwise be cut short.
  if (!g_utf8_validate(event.name.c_str(), static_cast<gssize>(event.name.size()), nullptr)) return;
  // Name and payload travel as arguments, never spliced into script text.
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "name", "s", event.name.c_str());
  g_variant_dict_insert(&args, "payload", "s", event.payload_json.c_str());
  g_variant_dict_insert(&args, "bridge", "s", app.options.bridge_global.c_str());
  // Names the script in WebKit's error messages; nothing is loaded from this address.
  const std::string source = app.options.app_origin + "/__events";
  // The bridge is looked up by name at run time, and the guard makes the call do nothing on a page
  // that has no bridge. The payload arrives in __deliver as JSON text, not as an object. Ending
  // the dictionary also empties it, so it needs no clearing.
  webkit_web_view_call_async_javascript_function(
      main->view, "window[bridge] && window[bridge].__deliver(name, payload);", -1, g_variant_dict_end(&args), nullptr,
      source.c_str(), nullptr, delivered, nullptr);
}

}  // namespace tessaro::framework::detail
