// A whole sign-in against the stand-in service's identity provider and hand-off, through the real browser
// opener: a scripted browser installed as `xdg-open` on PATH follows the authorization address with
// automatic consent and lands on the program's loopback callback.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app_state.hpp"
#include "commands/sso_commands.hpp"

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = tessaro::rt;
using nlohmann::json;

namespace {

const fs::path kStandin = fs::path(TESSARO_SOURCE_DIR) / "standin";

// The stand-in on an ephemeral port, stopped (by its own pid) when the fixture ends.
class StandinSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kStandin / "bin/standin.js") || !fs::exists(kStandin / "node_modules"))
      GTEST_SKIP() << "the stand-in service is not installed (scripts/setup runs npm ci in standin/)";
    char pattern[] = "/tmp/tessaro-sso-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto addresses = dir_ / "addresses.json";
    auto log = dir_ / "standin.log";

    std::vector<std::string> args = {"node", (kStandin / "bin/standin.js").string(), "--port", "0",
                                     "--addresses", addresses.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    ASSERT_EQ(posix_spawnp(&standin_, "node", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    for (int i = 0; i < 300 && addresses_.is_null(); ++i) {
      std::this_thread::sleep_for(100ms);
      std::ifstream in(addresses);
      if (in) addresses_ = json::parse(in, nullptr, false);
      if (addresses_.is_discarded()) addresses_ = nullptr;
    }
    ASSERT_FALSE(addresses_.is_null()) << "the stand-in did not start; see " << log;

    // The fake default browser, found first on PATH.
    auto opener = dir_ / "xdg-open";
    std::ofstream script(opener);
    script << "#!/bin/sh\nexec node '" << (kStandin / "bin/browser.js").string() << "' --ca '"
           << addresses_["caFile"].get<std::string>() << "' \"$1\" >>'" << (dir_ / "browser.log").string()
           << "' 2>&1\n";
    script.close();
    fs::permissions(opener, fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }

  void TearDown() override {
    if (standin_ > 0) {
      kill(standin_, SIGTERM);
      int status = 0;
      waitpid(standin_, &status, 0);
    }
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  tessaro::sso::SignInRequest request(bool reauthorize) const {
    return {.issuer = addresses_["issuer"].get<std::string>(),
            .discovery_url = addresses_["discoveryUrl"].get<std::string>(),
            .client_id = addresses_.value("clientId", std::string("tessaro-desktop")),
            .api_base = addresses_["apiBase"].get<std::string>(),
            .desktop_scheme = "quillmere-tessaro-universal",
            .reauthorize = reauthorize};
  }

  std::optional<tessaro::Result<json>> sign_in(bool reauthorize) {
    restores_ = 0;
    return rt::block_on([](tessaro::AppState& state, tessaro::sso::SignInRequest args,
                           int& restores) -> rt::Task<std::optional<tessaro::Result<json>>> {
      tessaro::sso::RestoreMainWindow restore = [&restores]() -> rt::Task<std::optional<std::string>> {
        ++restores;
        co_return std::nullopt;
      };
      co_return co_await tessaro::commands::sso_login(state, std::move(args), std::move(restore));
    }(state_, request(reauthorize), restores_));
  }

  fs::path dir_;
  pid_t standin_ = 0;
  json addresses_;
  std::string old_path_;
  tessaro::AppState state_;
  int restores_ = 0;
};

}  // namespace

TEST_F(StandinSignInTest, SignsInThroughTheSystemBrowserAndGetsTheServiceTokenSet) {
  for (bool reauthorize : {false, true}) {
    auto result = sign_in(reauthorize);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->error().text() << " (see " << dir_ << ")";
    const auto& tokens = result->value();
    EXPECT_TRUE(tokens["accessToken"].is_string()) << tokens.dump();
    EXPECT_TRUE(tokens["refreshToken"].is_string()) << tokens.dump();
    EXPECT_TRUE(tokens["user"].is_object()) << tokens.dump();
    EXPECT_EQ(restores_, 1);
  }
}

TEST_F(StandinSignInTest, IssuerDifferingByATrailingSlashIsRefused) {
  auto args = request(false);
  args.issuer += "/";
  auto result = rt::block_on([](tessaro::AppState& state, tessaro::sso::SignInRequest args)
                                 -> rt::Task<std::optional<tessaro::Result<json>>> {
    co_return co_await tessaro::commands::sso_login(state, std::move(args), {});
  }(state_, args));
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().text(), "SSO_DESKTOP_LOGIN_FAILED");
}
