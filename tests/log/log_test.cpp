/*
 * Checks the log's filter, its colour switch and the printed line. Filters are built from
 * TESSARO_LOG, a comma-separated list of target=level pairs or bare levels, and then asked about
 * single records. The variables are process-wide, so the tests set them before each call under
 * test and clear them at the end. The output test installs a logger and reads back what it prints
 * to standard output.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "log/log.hpp"

using tessaro::log::Filter;
using tessaro::log::Level;

TEST(LogFilterTest, DirectiveTable) {
  struct Probe {
    Level level;
    const char* target;
    bool passes;
  };
  struct Case {
    const char* variable;  // nullptr: unset
    std::vector<Probe> probes;
  };
  // Matching goes by prefix: tessaro=info also covers tessaro_desktop::commands. One bad entry
  // discards the whole text, so info,,warn gives the default and not info for everything.
  const std::vector<Case> cases = {
      // Unset and invalid texts fall back to "tessaro=info,warn" as a whole.
      {nullptr,
       {{Level::Warn, "tessaro_desktop", true},
        {Level::Info, "tessaro_desktop::commands", true},
        {Level::Debug, "tessaro_desktop::updater", false},
        {Level::Info, "hyper", false},
        {Level::Warn, "webkit", true}}},
      {"", {{Level::Info, "tessaro_desktop", true}, {Level::Info, "libcurl", false}}},
      {"tessaro=loud", {{Level::Info, "tessaro_desktop", true}, {Level::Debug, "tessaro_desktop", false}}},
      {"=info", {{Level::Info, "other", false}}},
      {"info,,warn", {{Level::Info, "other", false}, {Level::Info, "tessaro_desktop", true}}},
      // A valid list replaces the default entirely.
      {"debug",
       {{Level::Debug, "tessaro_desktop::sso", true}, {Level::Debug, "framework", true}, {Level::Trace, "x", false}}},
      {"tessaro_desktop::sso=trace",
       {{Level::Trace, "tessaro_desktop::sso", true}, {Level::Error, "tessaro_desktop", false}}},
      // The longest matching target decides.
      {"warn,tessaro=info,tessaro_desktop::updater=error",
       {{Level::Info, "tessaro_desktop", true},
        {Level::Warn, "tessaro_desktop::updater", false},
        {Level::Error, "tessaro_desktop::updater", true},
        {Level::Info, "gtk", false},
        {Level::Warn, "gtk", true}}},
      {"tessaro=off", {{Level::Error, "tessaro_desktop", false}}},
      {" tessaro = debug , error ", {{Level::Debug, "tessaro_desktop", true}, {Level::Warn, "gtk", false}}},
  };
  for (const auto& c : cases) {
    if (c.variable) setenv("TESSARO_LOG", c.variable, 1);
    else unsetenv("TESSARO_LOG");
    auto filter = tessaro::log::filter_from_environment();
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter.allows(p.level, p.target), p.passes)
          << "TESSARO_LOG=" << (c.variable ? c.variable : "(unset)") << " " << tessaro::log::level_name(p.level) << " "
          << p.target;
    }
  }
  unsetenv("TESSARO_LOG");
}

TEST(LogColorTest, NoColorOnlyWhenNonEmpty) {
  unsetenv("NO_COLOR");
  EXPECT_TRUE(tessaro::log::color_from_environment());
  // Set but empty counts as not set, so colour stays on.
  setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(tessaro::log::color_from_environment());
  setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(tessaro::log::color_from_environment());
  unsetenv("NO_COLOR");
}

TEST(LogOutputTest, LineLayoutWithAndWithoutColour) {
  for (bool color : {true, false}) {
    tessaro::log::install({.filter = Filter::default_filter(), .color = color});
    testing::internal::CaptureStdout();
    tessaro::log::warn("tessaro_desktop::error", "网络请求失败，原始错误仅入日志",
                       {{"error", "reset by peer"}, {"kind", "reset"}});
    // Info from a target outside tessaro is below the default's warn level, so it must leave no
    // line.
    tessaro::log::info("some_library", "not shown");
    // Must run before the capture ends, or lines still waiting to be written would be missing from
    // out.
    tessaro::log::flush();
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("tessaro_desktop::error"), std::string::npos) << out;
    EXPECT_NE(out.find("网络请求失败，原始错误仅入日志"), std::string::npos);
    // A value with blanks is quoted, a plain one is not. The search starts at the equals sign, so
    // colour codes around the key cannot break it.
    EXPECT_NE(out.find("=\"reset by peer\""), std::string::npos) << out;
    EXPECT_NE(out.find("=reset"), std::string::npos) << out;
    EXPECT_NE(out.find("WARN"), std::string::npos);
    EXPECT_EQ(out.find("not shown"), std::string::npos);
    // The first newline is also the last character, which proves a single record with no break
    // inside it.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line per record";
    if (color) {
      EXPECT_NE(out.find("\x1b["), std::string::npos);
    } else {
      EXPECT_EQ(out.find("\x1b["), std::string::npos);
    }
  }
}
