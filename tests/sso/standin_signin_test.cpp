// A whole sign-in against the stand-in service's identity provider and hand-off, through the real browser
// opener: a scripted browser registered as this desktop's https handler follows the authorization address
// with automatic consent and lands on the program's loopback callback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/sso_commands.hpp"
#include "standin_process.hpp"
#include "state/app_state.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = tessaro::rt;
using nlohmann::json;

namespace {

const fs::path kStandin = fs::path(TESSARO_SOURCE_DIR) / "standin";

// The stand-in on an ephemeral port, with a scripted browser installed as the system browser.
class StandinSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!tessaro::test_support::StandinProcess::available(&why)) GTEST_SKIP() << why;
    standin_ = std::make_unique<tessaro::test_support::StandinProcess>();
    addresses_ = standin_->addresses();
    dir_ = standin_->dir();

    // The fake default browser: the desktop's https handler, as GIO finds it.
    const auto& desktop = scripted_browser_desktop();
    std::ofstream script(desktop / "browser");
    script << "#!/bin/sh\nexec node '" << (kStandin / "bin/browser.js").string() << "' --ca '"
           << addresses_["caFile"].get<std::string>() << "' \"$1\" >>'" << (dir_ / "browser.log").string()
           << "' 2>&1\n";
    script.close();
    fs::permissions(desktop / "browser", fs::perms::owner_all);
  }

  // A desktop of this process's own (GIO reads the XDG folders once per process): no system applications,
  // and one .desktop file, registered for https, that runs the script `browser` beside it.
  static const fs::path& scripted_browser_desktop() {
    static const fs::path root = [] {
      std::string pattern = (fs::temp_directory_path() / "tessaro-sso-desktop-XXXXXX").string();
      fs::path dir = mkdtemp(pattern.data());
      fs::create_directories(dir / "data" / "applications");
      fs::create_directories(dir / "config");
      fs::create_directories(dir / "system");
      std::ofstream(dir / "data" / "applications" / "scripted-browser.desktop")
          << "[Desktop Entry]\nType=Application\nName=Scripted browser\nExec=" << (dir / "browser").string()
          << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
      std::ofstream(dir / "config" / "mimeapps.list")
          << "[Default Applications]\nx-scheme-handler/https=scripted-browser.desktop\n";
      setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
      setenv("XDG_DATA_DIRS", (dir / "system").c_str(), 1);
      return dir;
    }();
    return root;
  }

  void TearDown() override { standin_.reset(); }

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

  std::unique_ptr<tessaro::test_support::StandinProcess> standin_;
  fs::path dir_;
  json addresses_;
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
  auto result = rt::block_on(
      [](tessaro::AppState& state, tessaro::sso::SignInRequest args) -> rt::Task<std::optional<tessaro::Result<json>>> {
        co_return co_await tessaro::commands::sso_login(state, std::move(args), {});
      }(state_, args));
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error().text(), "SSO_DESKTOP_LOGIN_FAILED");
}
