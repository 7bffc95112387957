#include "framework/test_commands.hpp"

#include <chrono>
#include <thread>

#include "framework/args.hpp"
#include "framework/main_thread.hpp"
#include "runtime/runtime.hpp"

namespace tessaro::framework::testing {
namespace {

template <class T>
bool take(const ArgResult<T>& value, const Responder& responder) {
  if (value.ok()) return true;
  responder.reject(value.error().text);
  return false;
}

}  // namespace

bool handle_test_command(const AppHandle& app, InvokeRequest& request, Responder& responder) {
  const std::string& name = request.command;
  if (name == "__test_echo") {
    // Raw bytes come back as they went; JSON comes back with the "x-test" header beside it.
    if (request.has_raw_body()) {
      responder.resolve_bytes(std::get<Bytes>(request.body));
    } else {
      auto header = request.header("x-test");
      responder.resolve(nlohmann::json{{"args", std::get<nlohmann::json>(request.body)},
                                       {"header", header ? nlohmann::json(*header) : nlohmann::json(nullptr)},
                                       {"window", request.window_label},
                                       {"origin", request.origin}});
    }
    return true;
  }
  if (name == "__test_bytes") {
    auto n = arg<std::uint64_t>(request, "n");
    if (!take(n, responder)) return true;
    if (*n > (64u << 20)) {
      responder.reject("__test_bytes: at most 64 MiB");
      return true;
    }
    // Answered from a worker thread: the answer must find its way back to the main thread. (What the task
    // needs goes in as coroutine parameters: a lambda's captures would dangle once the lambda is gone.)
    auto produce = [](Responder answer, std::uint64_t count) -> rt::Task<void> {
      Bytes bytes(count);
      for (std::uint64_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
      answer.resolve_bytes(std::move(bytes));
      co_return;
    };
    rt::spawn(produce(responder, *n));
    return true;
  }
  if (name == "__test_emit_from_worker") {
    auto event = arg<std::string>(request, "event");
    auto payload = arg<nlohmann::json>(request, "payload");
    if (!take(event, responder) || !take(payload, responder)) return true;
    std::thread([app, responder, event = *event, payload = *payload] {
      bool on_main = main_thread::is_current();
      app.emit(event, payload);
      responder.resolve(nlohmann::json{{"emittedOnMainThread", on_main}});
    }).detach();
    return true;
  }
  if (name == "__test_allow_asset") {
    auto path = arg<std::string>(request, "path");
    if (!take(path, responder)) return true;
    auto status = app.asset_scope().allow_file(*path);
    if (status.ok()) responder.resolve(nullptr);
    else responder.reject(status.error().text());
    return true;
  }
  if (name == "__test_window") {
    // Window operations as the program's own commands use them (hide to the tray, bring back).
    auto action = arg<std::string>(request, "action");
    if (!take(action, responder)) return true;
    auto window = app.window(request.window_label);
    if (!window) {
      responder.reject("no window");
      return true;
    }
    FwStatus status;
    if (*action == "hide") status = window->hide();
    else if (*action == "show") status = window->show();
    else if (*action == "focus") status = window->set_focus();
    else if (*action == "monitors") {
      auto monitors = window->available_monitors();
      if (!monitors.ok()) return responder.reject(monitors.error().text()), true;
      nlohmann::json list = nlohmann::json::array();
      for (const auto& m : *monitors)
        list.push_back({{"scale", m.scale_factor},
                        {"x", m.position.x},
                        {"y", m.position.y},
                        {"width", m.size.width},
                        {"height", m.size.height}});
      responder.resolve(list);
      return true;
    } else {
      responder.reject("unknown action");
      return true;
    }
    if (status.ok()) responder.resolve(nullptr);
    else responder.reject(status.error().text());
    return true;
  }
  if (name == "__test_reject") {
    auto text = arg<std::string>(request, "text");
    if (!take(text, responder)) return true;
    responder.reject(*text);
    return true;
  }
  if (name == "__test_drop_answer") {
    // A command that loses its responder: the page must still get a rejection.
    return true;
  }
  if (name == "__test_restart") {
    responder.resolve(nullptr);
    std::thread([app] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      app.restart();
    }).detach();
    return true;
  }
  if (name == "__test_exit") {
    auto code = arg<std::uint64_t>(request, "code");
    if (!take(code, responder)) return true;
    auto delay = optional_arg<std::uint64_t>(request, "delayMs");
    if (!take(delay, responder)) return true;
    responder.resolve(nullptr);
    // A moment later, so the answer (and the test driver's own reply) gets out first.
    std::thread([app, code = static_cast<int>(*code), delay = delay->value_or(300)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      app.exit(code);
    }).detach();
    return true;
  }
  return false;
}

}  // namespace tessaro::framework::testing
