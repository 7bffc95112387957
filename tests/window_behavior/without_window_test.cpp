// Every activation with window "main" gone: the routines fail with "主窗口不存在" and each caller writes its
// own WARN record; the commands reject with the same text. An app core with no window stands in for the
// program after its window was closed.
#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "framework/app_core.hpp"
#include "framework/tray.hpp"
#include "log/log.hpp"
#include "window_behavior/activation.hpp"
#include "window_behavior/main_window.hpp"
#include "window_behavior/tray_menu.hpp"

namespace tessaro::window_behavior {
namespace {

using framework::TrayIconEvent;

class WithoutWindowTest : public ::testing::Test {
 protected:
  std::shared_ptr<framework::detail::AppCore> core_ = std::make_shared<framework::detail::AppCore>();
  framework::AppHandle app_ = core_->handle();
  log::Capture capture_;
};

TEST_F(WithoutWindowTest, RoutinesFailWithTheMissingWindowText) {
  auto focus = focus_main_window(app_);
  ASSERT_FALSE(focus.ok());
  EXPECT_EQ(error_text(focus.error()), "主窗口不存在");
  auto hide = hide_to_tray(app_);
  ASSERT_FALSE(hide.ok());
  EXPECT_EQ(error_text(hide.error()), "主窗口不存在");
  for (const auto& r : capture_.records())
    EXPECT_NE(r.level, log::Level::Warn) << "the routines themselves log nothing";
}

TEST_F(WithoutWindowTest, EachActivationLogsItsOwnWarning) {
  using Warning = std::tuple<std::string, std::string, std::string>;
  struct Case {
    const char* what;
    std::function<void(const framework::AppHandle&)> act;
    std::optional<Warning> expected;
  };
  const std::string app_target(log::target::app), wb_target(log::target::window_behavior);
  const Case cases[] = {
      {"second start", [](const auto& app) { on_second_instance(app, {"tessaro-desktop"}, "/"); },
       Warning{app_target, "单实例二次启动聚焦主窗口失败", "主窗口不存在"}},
      {"deep link",
       [](const auto& app) {
         on_deep_link_opened(app, {"deep-link://new-url", "[]"});
       },
       Warning{app_target, "深链投递聚焦主窗口失败", "主窗口不存在"}},
      {"deep link with a payload that is not JSON",
       [](const auto& app) {
         on_deep_link_opened(app, {"deep-link://new-url", "nope"});
       },
       std::nullopt},
      {"tray open item", [](const auto& app) { on_tray_menu_event(app, "open-tessaro"); },
       Warning{wb_target, "托盘恢复主窗口失败", "主窗口不存在"}},
      {"tray unknown item", [](const auto& app) { on_tray_menu_event(app, "Open-Tessaro"); }, std::nullopt},
      {"tray left double click",
       [](const auto& app) {
         on_tray_icon_event(app, {.kind = TrayIconEvent::Kind::DoubleClick, .button = framework::MouseButton::Left});
       },
       Warning{wb_target, "双击托盘恢复主窗口失败", "主窗口不存在"}},
      {"tray right double click",
       [](const auto& app) {
         on_tray_icon_event(app, {.kind = TrayIconEvent::Kind::DoubleClick, .button = framework::MouseButton::Right});
       },
       std::nullopt},
      {"tray left click",
       [](const auto& app) {
         on_tray_icon_event(app, {.kind = TrayIconEvent::Kind::Click, .button = framework::MouseButton::Left});
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    c.act(app_);
    std::optional<Warning> got;
    for (const auto& r : capture.records())
      if (r.level == log::Level::Warn) got = Warning{r.target, r.message, r.field("error")};
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST_F(WithoutWindowTest, DeepLinkEventsReachTheSubscription) {
  listen_deep_links(app_);
  core_->events.emit({"deep-link://new-url", R"(["quillmere-tessaro-universal://open"])"});
  core_->events.emit({"deep-link://new-url", R"(["not a url"])"});
  EXPECT_EQ(capture_.matching(log::target::app, "深链投递聚焦主窗口失败").size(), 1u);
}

TEST_F(WithoutWindowTest, TheDispatcherAnswersTheWindowCommands) {
  auto call = [&](const char* command, nlohmann::json args) {
    std::optional<framework::Answer> answer;
    framework::InvokeRequest request;
    request.command = command;
    request.body = std::move(args);
    auto responder = framework::Responder::with_sink([&](framework::Answer a) { answer = std::move(a); }, command);
    EXPECT_TRUE(app::invoke_handler(app_, request, responder)) << command;
    return answer;
  };
  auto rejection = [](const std::optional<framework::Answer>& a) {
    return a && a->kind == framework::Answer::Kind::Rejection ? nlohmann::json::parse(a->json_text).get<std::string>()
                                                              : std::string("<not rejected>");
  };
  EXPECT_EQ(rejection(call("hide_to_tray", nlohmann::json::object())), "主窗口不存在");
  EXPECT_EQ(rejection(call("set_close_preference", nlohmann::json::object())),
            "invalid args `action` for command `set_close_preference`: missing required key");
}

}  // namespace
}  // namespace tessaro::window_behavior
