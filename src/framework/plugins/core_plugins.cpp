/*
 * Three small plugins that turn page commands into calls on the app, its windows and its event
 * hub. Each invoke first checks the command name and returns false with the responder untouched
 * when it is unknown; otherwise it answers before returning true. Window commands act on the
 * window named by the request's label, and the two answer helpers turn their results into a
 * resolve or a reject.
 */
#include "framework/plugins/core_plugins.hpp"

#include "context/app_context.hpp"
#include "framework/app.hpp"
#include "framework/app_core.hpp"
#include "framework/args.hpp"

namespace tessaro::framework {
namespace {

// For queries: the value goes to the page as JSON, a failure as its error text.
template <class T>
void answer(const Responder& responder, const FwResult<T>& result) {
  if (result.ok()) responder.resolve(nlohmann::json(result.value()));
  else responder.reject(result.error().text());
}

// For actions, which have no value to give: success resolves to null.
void answer(const Responder& responder, const FwStatus& status) {
  if (status.ok()) responder.resolve(nullptr);
  else responder.reject(status.error().text());
}

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool invoke(const AppHandle& app, std::string_view command, InvokeRequest&, Responder& responder) override {
    if (command != "version") return false;
    responder.resolve(nlohmann::json(app.context().config.identity.version));
    return true;
  }
};

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool invoke(const AppHandle& app, std::string_view command, InvokeRequest& request, Responder& responder) override {
    auto window = app.window(request.window_label);
    // Unknown names leave here before the window is checked, so they count as not found even when
    // the window is closed. The list must match the chain below: its last branch takes whatever
    // remains as set_title, so a name added only here would set the title.
    if (command != "is_decorated" && command != "is_maximized" && command != "minimize" &&
        command != "toggle_maximize" && command != "start_dragging" && command != "set_title")
      return false;
    if (!window) {
      responder.reject("window " + request.window_label + " has been closed");
      return true;
    }
    if (command == "is_decorated") answer(responder, window->is_decorated());
    else if (command == "is_maximized") answer(responder, window->is_maximized());
    else if (command == "minimize") answer(responder, window->minimize());
    else if (command == "toggle_maximize") answer(responder, window->toggle_maximize());
    else if (command == "start_dragging") answer(responder, window->start_dragging());
    else {
      // The only window command with an argument; a missing or unusable "value" rejects the call
      // and leaves the title alone.
      auto value = arg<std::string>(request, "value");
      if (!value.ok()) responder.reject(value.error().text);
      else answer(responder, window->set_title(value.release_value()));
    }
    return true;
  }
};

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool invoke(const AppHandle& app, std::string_view command, InvokeRequest& request, Responder& responder) override {
    if (command != "listen" && command != "unlisten") return false;
    auto event = arg<std::string>(request, "event");
    if (!event.ok()) {
      responder.reject(event.error().text);
      return true;
    }
    // The two commands name the id differently, but it is the same number. A listen with handler 7
    // is answered with 7, and the page later passes 7 back as eventId to unlisten.
    auto id = arg<std::uint64_t>(request, command == "listen" ? "handler" : "eventId");
    if (!id.ok()) {
      responder.reject(id.error().text);
      return true;
    }
    auto& hub = detail::CoreAccess::of(app)->events;
    // Answer first: events queued for this name follow the answer to the page.
    responder.resolve(command == "listen" ? nlohmann::json(*id) : nlohmann::json(nullptr));
    if (command == "listen") hub.page_listen(*event, *id);
    else hub.page_unlisten(*event, *id);
    return true;
  }
};

}  // namespace

// The order here is the order in the returned list, and the caller owns the plugins.
std::vector<std::unique_ptr<Plugin>> make_core_plugins() {
  std::vector<std::unique_ptr<Plugin>> out;
  out.push_back(std::make_unique<AppPlugin>());
  out.push_back(std::make_unique<WindowPlugin>());
  out.push_back(std::make_unique<EventPlugin>());
  return out;
}

}  // namespace tessaro::framework
