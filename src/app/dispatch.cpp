/*
 * Maps a command name sent by the page to a function and turns that function's outcome into an
 * answer. invoke_handler looks the name up in kCommands, then either runs an inline body on the
 * calling thread or builds a coroutine and gives it to spawn_command_task, which also turns an
 * escaped exception into a rejection. A typical body reads its arguments through Args, returns
 * early when ok() has rejected the request, calls a command module and passes the result to an
 * answer helper. Bodies reach shared state through the AppHandle, so the state they use must be
 * managed before they run.
 */
#include "app/dispatch.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "commands/netprobe_commands.hpp"
#include "commands/shell_commands.hpp"
#include "commands/sso_commands.hpp"
#include "commands/transfer_commands.hpp"
#include "commands/upload_tasks.hpp"
#include "framework/app.hpp"
#include "framework/args.hpp"
#include "framework/plugins/deep_link.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "updater/updater.hpp"
#include "window_behavior/close_preference.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/quit.hpp"

namespace tessaro::app {
namespace {

using framework::AppHandle;
using framework::InvokeRequest;
using framework::Responder;
using nlohmann::ordered_json;

// Takes arguments one after another; the first refused one is kept and rejects the request in ok().
class Args {
 public:
  explicit Args(const InvokeRequest& request) : request_(request) {}

  // After one refusal, later calls return an empty value without looking at the request, so a body
  // can read its arguments in a row and test once. The values mean nothing until ok() has returned
  // true.
  template <class T>
  T get(std::string_view key) {
    if (error_) return T{};
    auto value = framework::arg<T>(request_, key);
    if (!value.ok()) {
      error_ = value.error().text;
      return T{};
    }
    return value.release_value();
  }

  // An empty result has two meanings, an absent argument or a refusal (this one or an earlier
  // one), and only ok() tells them apart. A default added with value_or at the call site hides a
  // refusal in the same way, so the ok() check is still needed before use.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    if (error_) return std::nullopt;
    auto value = framework::optional_arg<T>(request_, key);
    if (!value.ok()) {
      error_ = value.error().text;
      return std::nullopt;
    }
    return value.release_value();
  }

  // False (after rejecting the request with the framework's text) when an argument was refused.
  bool ok(const Responder& responder) const {
    if (error_) responder.reject(*error_);
    return !error_;
  }

 private:
  // Borrowed, so the request must outlive this object. Task bodies meet that by holding q in the
  // same coroutine frame as args, which keeps the reference valid across a co_await.
  const InvokeRequest& request_;
  std::optional<std::string> error_;
};

// Success carries no value, so the page receives null; a failure is sent as its display text and
// not as a structured error.
void answer(const Responder& responder, const Status& status) {
  if (status.ok()) responder.resolve(nullptr);
  else responder.reject(error_text(status.error()));
}

// to_json runs only on success and receives the value by const reference. It is a parameter
// because the same value type can need different JSON, and because module types have their own
// converters.
template <class T, class ToJson>
void answer(const Responder& responder, const Result<T>& result, ToJson to_json) {
  if (result.ok()) responder.resolve(to_json(result.value()));
  else responder.reject(error_text(result.error()));
}

// An answer whose JSON text was written directly, without a JSON document in between; moved on, not copied.
void answer_json_text(const Responder& responder, Result<std::string> result) {
  if (result.ok()) responder.resolve_json_text(result.release_value());
  else responder.reject(error_text(result.error()));
}

// RawBytes holds a std::string while the responder takes framework::Bytes, so the whole payload is
// copied once here. Large reads therefore exist twice for a moment.
void answer_bytes(const Responder& responder, const Result<commands::RawBytes>& result) {
  if (!result.ok()) return responder.reject(error_text(result.error()));
  const auto& bytes = result.value().bytes;
  responder.resolve_bytes(framework::Bytes(bytes.begin(), bytes.end()));
}

// These two are converters for answer(): as_text wraps a plain string, such as a digest, as a JSON
// string value without parsing it, and as_is passes on a result that is JSON already.
ordered_json as_text(const std::string& text) { return ordered_json(text); }
ordered_json as_is(const ordered_json& value) { return value; }

// Dereferenced without a check: AppState must be managed on the app before a command runs. The
// benchmark driver manages only AppState, so scan_upload_paths has to keep working without
// Services.
AppState& state_of(const AppHandle& app) { return *app.state<AppState>(); }
Services& services_of(const AppHandle& app) { return *app.state<Services>(); }

// ---- inline bodies (main thread) ----

using InlineBody = void (*)(const AppHandle&, const InvokeRequest&, const Responder&);

void device_id(const AppHandle& app, const InvokeRequest&, const Responder& r) {
  r.resolve(ordered_json(commands::device_id(state_of(app))));
}

// A missing signInId is passed on as nullopt instead of rejecting the call, and the reply is null
// whatever the cancel found.
void sso_cancel(const AppHandle& app, const InvokeRequest& q, const Responder& r) {
  Args args(q);
  auto sign_in_id = args.optional<std::string>("signInId");
  if (!args.ok(r)) return;
  commands::sso_cancel(state_of(app), sign_in_id);
  r.resolve(nullptr);
}

void register_desktop_scheme(const AppHandle& app, const InvokeRequest& q, const Responder& r) {
  Args args(q);
  auto scheme = args.get<std::string>("scheme");
  if (!args.ok(r)) return;
  // The command module gets the platform step as a callback and so needs no knowledge of the
  // plugin. The lambda holds app by reference, unlike the callbacks in the task bodies, so it must
  // not be kept after this call.
  answer(r, commands::register_desktop_scheme(scheme, [&app](std::string_view s) -> Status {
           auto* deep_link = app.plugin<framework::DeepLinkPlugin>();
           if (!deep_link) return AppError::other("deep links are not available");
           auto registered = deep_link->register_scheme(s);
           if (!registered.ok()) return AppError::other(registered.error().text());
           return {};
         }));
}

void hide_to_tray(const AppHandle& app, const InvokeRequest&, const Responder& r) {
  answer(r, window_behavior::hide_to_tray(app));
}

// An unset preference is an ordinary answer, sent as null; only a failed read rejects.
void close_preference(const AppHandle& app, const InvokeRequest&, const Responder& r) {
  answer(r, window_behavior::close_preference(state_of(app)), [](const std::optional<std::string>& action) {
    return action ? ordered_json(*action) : ordered_json(nullptr);
  });
}

void set_close_preference(const AppHandle& app, const InvokeRequest& q, const Responder& r) {
  Args args(q);
  auto action = args.get<std::string>("action");
  if (!args.ok(r)) return;
  answer(r, window_behavior::set_close_preference(state_of(app), action));
}

void exit_application(const AppHandle& app, const InvokeRequest&, const Responder& r) {
  // Ends the process; it returns only when a quit is already under way.
  window_behavior::exit_application(app);
  r.resolve(nullptr);
}

void update_state(const AppHandle& app, const InvokeRequest&, const Responder& r) {
  r.resolve(services_of(app).updater->update_state());
}

// The reply confirms that the scheduler call was made and says nothing about the outcome of a
// check; the page gets that from update_state or check_update.
void start_update_scheduler(const AppHandle& app, const InvokeRequest& q, const Responder& r) {
  Args args(q);
  auto api_base = args.get<std::string>("apiBase");
  auto edition = args.get<std::string>("edition");
  if (!args.ok(r)) return;
  services_of(app).updater->start_update_scheduler(api_base, edition);
  r.resolve(nullptr);
}

void cancel_check(const AppHandle& app, const InvokeRequest&, const Responder& r) {
  services_of(app).updater->cancel_check();
  r.resolve(nullptr);
}

void skip_update(const AppHandle& app, const InvokeRequest& q, const Responder& r) {
  Args args(q);
  auto version = args.get<std::string>("version");
  if (!args.ok(r)) return;
  services_of(app).updater->skip_update(version);
  r.resolve(nullptr);
}

// ---- task bodies (worker pool); parameters by value: they live in the coroutine frame ----

using TaskBody = rt::Task<void> (*)(AppHandle, InvokeRequest, Responder);

// The index calls here contain no co_await, so the body holds its worker thread until the index
// has answered. Being a task body is what keeps that work off the main thread.
rt::Task<void> list_local_index(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  auto limit = args.optional<std::uint64_t>("limit");
  if (!args.ok(r)) co_return;
  answer(r, commands::list_local_index(*state_of(app).local_index, limit), as_is);
}

rt::Task<void> list_pending_upload_tasks(AppHandle app, InvokeRequest, Responder r) {
  answer(r, commands::list_pending_upload_tasks(*state_of(app).local_index), as_is);
  // Needed although it does nothing visible: without a coroutine keyword in its body this would be
  // an ordinary function that ends without returning its Task.
  co_return;
}

rt::Task<void> settle_upload_task(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  auto task_id = args.get<std::string>("taskId");
  auto outcome = args.get<std::string>("outcome");
  if (!args.ok(r)) co_return;
  answer(r, commands::settle_upload_task(*state_of(app).local_index, task_id, outcome));
}

rt::Task<void> register_upload_task(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  auto task_id = args.get<std::string>("taskId");
  auto local_path = args.get<std::string>("localPath");
  auto parent_id = args.optional<std::string>("parentId");
  auto client_request_id = args.get<std::string>("clientRequestId");
  auto session_id = args.optional<std::string>("sessionId");
  auto source_identity = args.optional<std::string>("sourceIdentity");
  if (!args.ok(r)) co_return;
  // A session is noted only together with the identity of the file it was opened for.
  std::optional<commands::UploadSessionNote> session;
  // With only one of the two present the task is still registered, merely without a session, and
  // the page is not told that the lone value was dropped.
  if (session_id && source_identity) session = commands::UploadSessionNote{*session_id, *source_identity};
  answer(r, commands::register_upload_task(*state_of(app).local_index, task_id, local_path, parent_id,
                                           client_request_id, session));
}

rt::Task<void> download_file(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  // Braced initialisers are evaluated from left to right, so when several arguments are bad the
  // page hears about the first in this order: url, then dest, then taskId. The designators must
  // also follow the struct's member order to compile.
  commands::DownloadFileArgs a{.url = args.get<std::string>("url"),
                               .dest = args.get<std::string>("dest"),
                               .task_id = args.get<std::string>("taskId")};
  if (!args.ok(r)) co_return;
  // Captures its own AppHandle by value, so the emitter does not depend on this frame's parameter.
  // Progress goes out as events during the transfer, while the responder is used once, after the
  // co_await.
  commands::ProgressEmitter emit = [app](const transfer::DownloadProgress& progress) {
    app.emit("download-progress", commands::to_json(progress));
  };
  answer(r, co_await commands::download_file(state_of(app), std::move(a), std::move(emit)));
}

// The six registry commands share one shape: a key's arguments, then resolve null.
template <rt::Task<void> (*Body)(AppState&, commands::TaskIdArgs)>
rt::Task<void> task_key_command(AppHandle app, InvokeRequest q, Responder r) {
  // Body is a template argument because kCommands stores plain function pointers, which a
  // capturing lambda could not become. Each instantiation is a separate function with the TaskBody
  // signature. Body returns no value, so only an exception can keep the null answer from being
  // sent.
  Args args(q);
  commands::TaskIdArgs a{.task_id = args.get<std::string>("taskId")};
  if (!args.ok(r)) co_return;
  co_await Body(state_of(app), std::move(a));
  r.resolve(nullptr);
}

// Same shape with a two-part key: the attempt id goes along with the task id, so these commands
// address one attempt where task_key_command addresses the task.
template <rt::Task<void> (*Body)(AppState&, commands::UploadAttemptArgs)>
rt::Task<void> attempt_key_command(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::UploadAttemptArgs a{.task_id = args.get<std::string>("taskId"),
                                .attempt_id = args.get<std::string>("attemptId")};
  if (!args.ok(r)) co_return;
  co_await Body(state_of(app), std::move(a));
  r.resolve(nullptr);
}

rt::Task<void> put_part(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  // start and end form a half-open byte range, as the benchmark driver fills them: a 25-byte file
  // in 10-byte parts gives 0 to 10, 10 to 20 and 20 to 25. The answer is the part's etag as a JSON
  // string.
  commands::PutPartArgs a{.path = args.get<std::string>("path"),
                          .url = args.get<std::string>("url"),
                          .start = args.get<std::uint64_t>("start"),
                          .end = args.get<std::uint64_t>("end"),
                          .task_id = args.get<std::string>("taskId"),
                          .attempt_id = args.get<std::string>("attemptId"),
                          .identity = args.optional<std::string>("identity")};
  if (!args.ok(r)) co_return;
  answer(r, co_await commands::put_part(state_of(app), std::move(a)), as_text);
}

rt::Task<void> hash_file(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::HashFileArgs a{.path = args.get<std::string>("path"),
                           .task_id = args.get<std::string>("taskId"),
                           .snapshot = args.optional<bool>("snapshot").value_or(false)};
  if (!args.ok(r)) co_return;
  // One command name has two answer shapes: with snapshot set the page gets an object, otherwise
  // the bare digest string. An absent flag counts as false, so callers that do not send it get the
  // string.
  if (a.snapshot) {
    answer(r, co_await commands::snapshot_file(state_of(app), std::move(a)),
           [](const transfer::SourceSnapshot& snapshot) { return commands::to_json(snapshot); });
    co_return;
  }
  answer(r, co_await commands::hash_file(state_of(app), std::move(a)), as_text);
}

// Args is not used here because the body may be the object's raw bytes, leaving no JSON to hold
// named arguments; the address and content type travel in headers instead. Missing pieces are not
// rejected at this level: the fields keep their defaults and put_object_bytes receives them that
// way.
rt::Task<void> put_object_bytes(AppHandle app, InvokeRequest q, Responder r) {
  commands::PutObjectBytesArgs a;
  // Must come before the std::get below, which throws when the request body holds another
  // alternative, such as JSON.
  if (q.has_raw_body()) {
    const auto& bytes = std::get<framework::Bytes>(q.body);
    a.body = commands::RawBytes{std::string(bytes.begin(), bytes.end())};
  }
  if (auto url = q.header("x-put-url")) a.put_url = std::string(*url);
  if (auto type = q.header("x-content-type")) a.content_type = std::string(*type);
  answer(r, co_await commands::put_object_bytes(state_of(app), std::move(a)));
}

rt::Task<void> read_remote_range(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::ReadRemoteRangeArgs a{.url = args.get<std::string>("url"),
                                  .start = args.get<std::uint64_t>("start"),
                                  .end = args.get<std::uint64_t>("end")};
  if (!args.ok(r)) co_return;
  answer_bytes(r, co_await commands::read_remote_range(state_of(app), std::move(a)));
}

rt::Task<void> read_remote_bytes(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::ReadRemoteBytesArgs a{.url = args.get<std::string>("url"),
                                  .max_bytes = args.get<std::uint64_t>("maxBytes")};
  if (!args.ok(r)) co_return;
  answer_bytes(r, co_await commands::read_remote_bytes(state_of(app), std::move(a)));
}

rt::Task<void> download_preview_source(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::DownloadPreviewSourceArgs a{.url = args.get<std::string>("url"),
                                        .file_name = args.get<std::string>("fileName"),
                                        .task_id = args.optional<std::string>("taskId")};
  if (!args.ok(r)) co_return;
  // auto makes a copy, so the std::move in the call empties this local and leaves the shared
  // temp_root intact for the next command.
  auto root = services_of(app).temp_root;
  answer(r, co_await commands::download_preview_source(state_of(app), std::move(a), std::move(root)), as_text);
}

rt::Task<void> remove_preview_source(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::PathArgs a{.path = args.get<std::string>("path")};
  if (!args.ok(r)) co_return;
  auto root = services_of(app).temp_root;
  answer(r, co_await commands::remove_preview_source(state_of(app), std::move(a), std::move(root)));
}

rt::Task<void> allow_asset_read(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::PathArgs a{.path = args.get<std::string>("path")};
  if (!args.ok(r)) co_return;
  // Admitting a path changes the framework's asset scope, which the command module reaches only
  // through this callback. A refusal by the scope comes back as an AppError and so can reject the
  // call like the module's own failures.
  commands::AssetScopeAdmit admit = [app](const std::filesystem::path& path) -> Status {
    auto allowed = app.asset_scope().allow_file(path.string());
    if (!allowed.ok()) return AppError::other(allowed.error().text());
    return {};
  };
  answer(r, co_await commands::allow_asset_read(state_of(app), std::move(a), std::move(admit)));
}

rt::Task<void> read_file_bytes(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::ReadFileBytesArgs a{.path = args.get<std::string>("path"),
                                .max_bytes = args.get<std::uint64_t>("maxBytes")};
  if (!args.ok(r)) co_return;
  answer_bytes(r, co_await commands::read_file_bytes(state_of(app), std::move(a)));
}

rt::Task<void> file_info(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::FileInfoArgs a{.path = args.get<std::string>("path"),
                           .no_follow = args.optional<bool>("noFollow").value_or(false)};
  if (!args.ok(r)) co_return;
  answer(r, co_await commands::file_info(state_of(app), std::move(a)),
         [](const transfer::FileInfo& info) { return commands::to_json(info); });
}

// Hands over finished JSON text, so a large scan is not built as a JSON document first. The text
// has to be valid JSON already, since it is not parsed or checked on this path.
rt::Task<void> scan_upload_paths(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  commands::ScanUploadPathsArgs a{.paths = args.get<std::vector<std::string>>("paths")};
  if (!args.ok(r)) co_return;
  answer_json_text(r, co_await commands::scan_upload_paths(state_of(app), std::move(a)));
}

rt::Task<void> sso_login(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  sso::SignInRequest request{.issuer = args.get<std::string>("issuer"),
                             .discovery_url = args.get<std::string>("discoveryUrl"),
                             .client_id = args.get<std::string>("clientId"),
                             .api_base = args.get<std::string>("apiBase"),
                             .desktop_scheme = args.get<std::string>("desktopScheme"),
                             .reauthorize = args.get<bool>("reauthorize"),
                             .sign_in_id = args.optional<std::string>("signInId").value_or("")};
  if (!args.ok(r)) co_return;
  // Returns nullopt when the window was restored and also when there is no main window; a text is
  // the first step that failed. This lambda is itself a coroutine and its captured app lives in
  // the closure, not in the coroutine's frame, so the SignInRequest's callee must keep the closure
  // alive until the returned task has finished.
  sso::RestoreMainWindow restore = [app]() -> rt::Task<std::optional<std::string>> {
    auto main = app.window("main");
    if (!main) co_return std::nullopt;
    // Order matters: the window is shown, then unminimized, and only then focused below. The first
    // failure ends the sequence, so a window that cannot be shown is not asked to take focus.
    for (auto step : {&framework::Window::show, &framework::Window::unminimize}) {
      auto done = ((*main).*step)();
      if (!done.ok()) co_return done.error().text();
    }
    auto focused = main->set_focus(std::nullopt);
    if (!focused.ok()) co_return focused.error().text();
    co_return std::nullopt;
  };
  auto result = co_await commands::sso_login(state_of(app), std::move(request), std::move(restore));
  if (result.ok()) r.resolve(result.value());
  else r.reject(error_text(result.error()));
}

rt::Task<void> check_update(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  auto api_base = args.get<std::string>("apiBase");
  auto edition = args.get<std::string>("edition");
  if (!args.ok(r)) co_return;
  // Copies the pointer into the frame, so the call after it uses this local and does not go back
  // to Services.
  auto updater = services_of(app).updater;
  answer(r, co_await updater->check_update(std::move(api_base), std::move(edition)), as_is);
}

rt::Task<void> install_pending_update(AppHandle app, InvokeRequest q, Responder r) {
  Args args(q);
  auto api_base = args.get<std::string>("apiBase");
  auto edition = args.get<std::string>("edition");
  if (!args.ok(r)) co_return;
  auto updater = services_of(app).updater;
  answer(r, co_await updater->install_pending_update(std::move(api_base), std::move(edition)));
}

// The three probes leave the AppHandle unnamed because they use neither AppState nor Services; the
// parameter stays so that they fit TaskBody.
rt::Task<void> netprobe_rtt(AppHandle, InvokeRequest q, Responder r) {
  Args args(q);
  auto url = args.get<std::string>("url");
  if (!args.ok(r)) co_return;
  answer(r, co_await commands::netprobe_rtt(std::move(url)), as_is);
}

rt::Task<void> netprobe_download(AppHandle, InvokeRequest q, Responder r) {
  Args args(q);
  auto url = args.get<std::string>("url");
  auto max_bytes = args.get<std::uint64_t>("maxBytes");
  if (!args.ok(r)) co_return;
  answer(r, co_await commands::netprobe_download(std::move(url), max_bytes), as_is);
}

rt::Task<void> netprobe_upload(AppHandle, InvokeRequest q, Responder r) {
  Args args(q);
  auto url = args.get<std::string>("url");
  auto bytes = args.get<std::uint64_t>("bytes");
  if (!args.ok(r)) co_return;
  answer(r, co_await commands::netprobe_upload(std::move(url), bytes), as_is);
}

// One row of the lookup table. invoke_handler tests inline_body first, so a row with both set
// would run inline, and a row with neither would call a null task_body.
struct Command {
  std::string_view name;
  InlineBody inline_body;  // exactly one of the two
  TaskBody task_body;
};

// Adding a command means adding a row and raising the count. Too many rows do not compile, but too
// few do: the remainder is filled with an empty name and two null bodies, and a request with an
// empty command name would then match it. With duplicate names the first row wins.
constexpr std::array<Command, 39> kCommands{{
    {"device_id", device_id, nullptr},
    {"sso_cancel", sso_cancel, nullptr},
    {"register_desktop_scheme", register_desktop_scheme, nullptr},
    {"hide_to_tray", hide_to_tray, nullptr},
    {"close_preference", close_preference, nullptr},
    {"set_close_preference", set_close_preference, nullptr},
    {"exit_application", exit_application, nullptr},
    {"list_local_index", nullptr, list_local_index},
    {"list_pending_upload_tasks", nullptr, list_pending_upload_tasks},
    {"settle_upload_task", nullptr, settle_upload_task},
    {"register_upload_task", nullptr, register_upload_task},
    {"download_file", nullptr, download_file},
    {"cancel_download", nullptr, task_key_command<commands::cancel_download>},
    {"finish_download", nullptr, task_key_command<commands::finish_download>},
    {"put_part", nullptr, put_part},
    {"cancel_upload_attempt", nullptr, attempt_key_command<commands::cancel_upload_attempt>},
    {"finish_upload_part", nullptr, attempt_key_command<commands::finish_upload_part>},
    {"cancel_upload", nullptr, task_key_command<commands::cancel_upload>},
    {"finish_upload", nullptr, task_key_command<commands::finish_upload>},
    {"hash_file", nullptr, hash_file},
    {"put_object_bytes", nullptr, put_object_bytes},
    {"read_remote_range", nullptr, read_remote_range},
    {"read_remote_bytes", nullptr, read_remote_bytes},
    {"download_preview_source", nullptr, download_preview_source},
    {"remove_preview_source", nullptr, remove_preview_source},
    {"allow_asset_read", nullptr, allow_asset_read},
    {"read_file_bytes", nullptr, read_file_bytes},
    {"file_info", nullptr, file_info},
    {"scan_upload_paths", nullptr, scan_upload_paths},
    {"sso_login", nullptr, sso_login},
    {"update_state", update_state, nullptr},
    {"start_update_scheduler", start_update_scheduler, nullptr},
    {"check_update", nullptr, check_update},
    {"cancel_check", cancel_check, nullptr},
    {"skip_update", skip_update, nullptr},
    {"install_pending_update", nullptr, install_pending_update},
    {"netprobe_rtt", nullptr, netprobe_rtt},
    {"netprobe_download", nullptr, netprobe_download},
    {"netprobe_upload", nullptr, netprobe_upload},
}};

// Derived from kCommands at compile time, so the list of names cannot drift from the table and
// keeps its order.
constexpr auto kNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

// The span points into a constant with static storage, so callers may keep it for as long as the
// program runs.
std::span<const std::string_view> command_names() { return kNames; }

// Takes its own responder beside the one inside the task, because the task's copy may be gone once
// an exception has left its body. A task that ends normally is expected to have answered already,
// and nothing is sent for it here.
void spawn_command_task(std::string command, rt::Task<void> task, Responder responder) {
  rt::spawn(std::move(task), [command = std::move(command), responder = std::move(responder)](std::exception_ptr e) {
    if (!e) return;
    std::string what = "not a standard exception";
    try {
      // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach what().
      // That text goes to the log only, while the page receives the framework's general failure
      // text.
      std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the text above stands for it
    }
    log::error(log::target::commands, "command task threw", {{"command", command}, {"error", what}});
    // NOTE: the first answer wins: a task that answered before it threw keeps its answer.
    responder.reject(framework::command_failed_text(command));
  });
}

// Returns whether the name is known, not whether the command succeeded. On false, request and
// responder are untouched and the caller still has to answer. On true for a task command both have
// been moved from, and the answer may come after this function has returned.
bool invoke_handler(const AppHandle& app, InvokeRequest& request, Responder& responder) {
  for (const auto& command : kCommands) {
    if (command.name != request.command) continue;
    if (command.inline_body) {
      command.inline_body(app, request, responder);
    } else {
      // Detached: nothing waits for it and nothing cancels it; it answers when its body ends.
      std::string name = request.command;
      // The name is copied first because this line moves the request away. The responder is copied
      // into the task here and moved only on the next line, since spawn_command_task needs one of
      // its own for the exception path.
      auto task = command.task_body(app, std::move(request), responder);
      spawn_command_task(std::move(name), std::move(task), std::move(responder));
    }
    return true;
  }
  return false;
}

}  // namespace tessaro::app
