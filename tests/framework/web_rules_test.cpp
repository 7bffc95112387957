/*
 * Drives the decisions on what web content may do: who may call IPC, where a page may navigate,
 * which addresses count as web URLs and which files the asset scope serves. The first three are
 * asked through functions given their inputs as arguments, so each table row stands alone.
 * AssetScope instead keeps state: a path is allowed after allow_file has accepted it.
 */
#include <gtest/gtest.h>

#include "framework/asset_scope.hpp"
#include "framework/web_rules.hpp"

using namespace tessaro::framework;

constexpr std::string_view kOrigin = "tessaro://localhost";

TEST(WebRulesTest, IpcCallers) {
  const std::string key = "k3y";
  struct Case {
    bool main;
    std::optional<std::string_view> origin, key;
    IpcCaller verdict;
  };
  // Rows differ from the allowed first row in one respect, so each verdict has a single cause. The
  // host with more text after localhost shows that the origin is compared whole, not as a prefix.
  const Case cases[] = {
      {true, "tessaro://localhost", "k3y", IpcCaller::Allowed},
      {false, "tessaro://localhost", "k3y", IpcCaller::NotMainWindow},
      {true, std::nullopt, "k3y", IpcCaller::ForeignOrigin},
      {true, "null", "k3y", IpcCaller::ForeignOrigin},  // sandboxed and data: frames
      {true, "https://example.com", "k3y", IpcCaller::ForeignOrigin},
      {true, "tessaro://localhost.evil", "k3y", IpcCaller::ForeignOrigin},
      {true, "tessaro://localhost", std::nullopt, IpcCaller::BadKey},  // a sub-frame of the app
      {true, "tessaro://localhost", "k3", IpcCaller::BadKey},
      {true, "tessaro://localhost", "k3Y", IpcCaller::BadKey},
  };
  for (const auto& c : cases) {
    IpcCallerInfo info{.from_main_window = c.main, .origin = c.origin, .key = c.key};
    EXPECT_EQ(check_ipc_caller(info, kOrigin, key), c.verdict) << (c.origin ? *c.origin : "<none>");
  }
  // An empty expected key matches nothing, not even an empty key from the caller; otherwise a key
  // that was never set would admit a caller that sends an empty one.
  IpcCallerInfo no_key_expected{.from_main_window = true, .origin = "tessaro://localhost", .key = ""};
  EXPECT_EQ(check_ipc_caller(no_key_expected, kOrigin, ""), IpcCaller::BadKey);
}

TEST(WebRulesTest, Navigations) {
  struct Case {
    std::string_view uri;
    bool new_window, gesture;
    Navigation verdict;
  };
  // The /terms rows show how the gesture decides: with a click the address goes to the browser,
  // and without one the same address is refused.
  const Case cases[] = {
      {"tessaro://localhost/index.html", false, false, Navigation::Allow},
      {"tessaro://localhost/#/files", false, true, Navigation::Allow},
      {"tessaro://localhost", false, false, Navigation::Allow},
      {"tessaro://localhostx/", false, false, Navigation::Refuse},
      {"tessaro://localhost/index.html", true, true, Navigation::Refuse},  // no second window
      {"https://example.com/terms", false, true, Navigation::OpenInBrowser},
      {"https://example.com/terms", true, true, Navigation::OpenInBrowser},
      {"https://example.com/terms", false, false, Navigation::Refuse},  // scripts cannot open the browser
      {"http://127.0.0.1:8080/", false, true, Navigation::OpenInBrowser},
      {"file:///etc/passwd", false, true, Navigation::Refuse},  // a dropped file never navigates
      {"about:blank", false, false, Navigation::Allow},
      {"about:srcdoc", false, false, Navigation::Allow},
      {"data:text/html,hi", false, true, Navigation::Refuse},
      {"javascript:alert(1)", false, true, Navigation::Refuse},
      {"ipc://localhost/device_id", false, true, Navigation::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation_verdict(c.uri, kOrigin, c.new_window, c.gesture), c.verdict) << c.uri;
}

TEST(WebRulesTest, WebUrls) {
  for (std::string_view ok : {"https://example.com", "http://127.0.0.1:3201/x?y=1#z", "HTTPS://Example.com/a%20b"})
    EXPECT_TRUE(is_web_url(ok)) << ok;
  for (std::string_view bad :
       {"", "file:///etc/passwd", "javascript:alert(1)", "https://", "https:///path", "//example.com", "example.com",
        "https://exa mple.com", "https://example.com/\n", "mailto:a@b.c", "ftp://example.com", "-https://example.com"})
    EXPECT_FALSE(is_web_url(bad)) << bad;
}

TEST(AssetScopeTest, LiteralAbsolutePathsOnly) {
  AssetScope scope;
  EXPECT_TRUE(scope.allow_file("/tmp/a b/clip.mp4").ok());
  EXPECT_TRUE(scope.allows("/tmp/a b/clip.mp4"));
  EXPECT_FALSE(scope.allows("/tmp/a b/../a b/clip.mp4"));  // literal: no normalisation
  // Allowing a file does not open its folder.
  EXPECT_FALSE(scope.allows("/tmp/a b"));
  EXPECT_FALSE(scope.allow_file("").ok());
  EXPECT_FALSE(scope.allow_file("relative/clip.mp4").ok());
  // The explicit length 8 keeps the zero byte inside the view; built from a bare literal, it would
  // end at /tmp/a and be an ordinary path.
  EXPECT_FALSE(scope.allow_file(std::string_view("/tmp/a\0b", 8)).ok());
}
