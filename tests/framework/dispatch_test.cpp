// Routing of command requests: the permission check for plugin commands, plugins, the program's handler,
// the framework's own rejections, and requests held back until the setup hook has run.
#include <gtest/gtest.h>

#include "framework/app_core.hpp"

using namespace tessaro;
using namespace tessaro::framework;

namespace {

// Grants a command only when the window label, the origin and the list all match, so a listed
// command sent from another window is still refused.
class AllowOnly final : public context::CommandAllowList {
 public:
  std::vector<std::string> allowed;
  bool allows(std::string_view label, std::string_view origin, std::string_view command) const override {
    if (label != "main" || origin != "tessaro://localhost") return false;
    return std::find(allowed.begin(), allowed.end(), command) != allowed.end();
  }
};

class EchoPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "echo"; }
  // The command arrives here without its "plugin:echo|" part, while request.command keeps the full
  // text; for "plugin:echo|say" the comparison sees "say" and the answer is the whole string.
  // Returning false with the responder untouched means the name is unknown, which ends as a "not
  // found" rejection.
  bool invoke(const AppHandle&, std::string_view command, InvokeRequest& request, Responder& responder) override {
    if (command != "say") return false;
    responder.resolve(nlohmann::json(request.command));
    return true;
  }
};

// An empty optional means that no answer has come yet, which a default Answer could not show.
struct Outcome {
  std::optional<Answer> answer;
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_shared<detail::AppCore>();
    auto allow = std::make_shared<AllowOnly>();
    // The last two entries pass the permission check but nothing serves them, so they end as "not
    // found" rather than "not allowed".
    allow->allowed = {"plugin:echo|say", "plugin:echo|unknown", "plugin:nobody|thing"};
    core_->context.allow_list = allow;
    core_->plugins.push_back(std::make_unique<EchoPlugin>());
    core_->invoke = [this](const AppHandle&, InvokeRequest& request, Responder& responder) {
      // Counted before the name is looked at, so unknown and throwing commands count as well.
      ++handler_calls_;
      if (request.command == "device_id") {
        responder.resolve(nlohmann::json("id-1"));
        return true;
      }
      // The exception must end as a rejection with a fixed text; "boom" does not appear in what
      // the caller gets.
      if (request.command == "explodes") throw std::runtime_error("boom");
      return false;
    };
    // Without this, dispatch would hold each request back and call() would find no answer.
    core_->serving_ipc = true;
  }

  // Reads the outcome straight after dispatch, so it works only for requests answered before
  // dispatch returns. The sink shares ownership of the outcome and stays valid if a responder
  // outlives this call. With no answer, the test is marked failed and a default Answer is
  // returned.
  Answer call(std::string command, std::string label = "main", std::string origin = "tessaro://localhost") {
    auto outcome = std::make_shared<Outcome>();
    InvokeRequest request;
    request.command = std::move(command);
    request.window_label = std::move(label);
    request.origin = std::move(origin);
    core_->dispatch(std::move(request), Responder::with_sink([outcome](Answer a) { outcome->answer = std::move(a); }));
    EXPECT_TRUE(outcome->answer.has_value());
    return outcome->answer.value_or(Answer{});
  }

  static std::string text(const Answer& a) { return nlohmann::json::parse(a.json_text).get<std::string>(); }

  std::shared_ptr<detail::AppCore> core_;
  int handler_calls_ = 0;
};

}  // namespace

TEST_F(DispatchTest, RoutesByName) {
  auto own = call("device_id");
  EXPECT_EQ(own.kind, Answer::Kind::Json);
  EXPECT_EQ(text(own), "id-1");

  auto plugin = call("plugin:echo|say");
  EXPECT_EQ(plugin.kind, Answer::Kind::Json);
  EXPECT_EQ(text(plugin), "plugin:echo|say");
  EXPECT_EQ(handler_calls_, 1);  // plugin commands never reach the program's handler
}

TEST_F(DispatchTest, RejectsWithTheFrameworksTexts) {
  struct Case {
    std::string command, label, origin, text;
  };
  const Case cases[] = {
      {"nope", "main", "tessaro://localhost", "command nope not found"},
      {"plugin:updater|check", "main", "tessaro://localhost",
       "plugin:updater|check not allowed on window \"main\" for origin tessaro://localhost: the permission set does "
       "not list it"},
      {"plugin:echo|say", "other", "tessaro://localhost",
       "plugin:echo|say not allowed on window \"other\" for origin tessaro://localhost: the permission set does not "
       "list it"},
      {"plugin:echo|unknown", "main", "tessaro://localhost", "command plugin:echo|unknown not found"},
      {"plugin:nobody|thing", "main", "tessaro://localhost", "command plugin:nobody|thing not found"},
      {"plugin:malformed", "main", "tessaro://localhost", "command plugin:malformed not found"},
      {"explodes", "main", "tessaro://localhost", "command explodes failed: internal error"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.label, c.origin);
    EXPECT_EQ(answer.kind, Answer::Kind::Rejection) << c.command;
    EXPECT_EQ(text(answer), c.text);
  }
}

TEST_F(DispatchTest, RequestsWaitUntilTheSetupHookHasRun) {
  core_->serving_ipc = false;
  auto outcome = std::make_shared<Outcome>();
  InvokeRequest request;
  request.command = "device_id";
  request.window_label = "main";
  request.origin = "tessaro://localhost";
  core_->dispatch(std::move(request), Responder::with_sink([outcome](Answer a) { outcome->answer = std::move(a); }));
  // A Responder dropped unanswered would send a rejection, so an empty outcome also shows that the
  // held request kept its responder.
  EXPECT_FALSE(outcome->answer.has_value());
  EXPECT_EQ(handler_calls_, 0);
  ASSERT_EQ(core_->waiting.size(), 1u);
}
