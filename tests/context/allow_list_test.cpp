/*
 * Checks that a command is allowed only if window label, page origin and command name all match
 * one capability. The comparison is by exact text, so a trailing slash, a trailing space or a
 * capital letter is enough for a refusal.
 */
#include <gtest/gtest.h>

#include "context/allow_list.hpp"

using namespace tessaro::context;

namespace {

Capability main_capability() {
  return Capability{.identifier = "main",
                    .windows = {"main"},
                    .origins = {std::string(kAppOrigin)},
                    .commands = {"plugin:window|minimize", "plugin:app|version", "plugin:fs|read_file"}};
}

}  // namespace

TEST(AllowListTest, AllowsAListedCommandOnlyForItsWindowAndOrigin) {
  auto list = make_allow_list({main_capability()});
  struct Case {
    const char* label;
    const char* origin;
    const char* command;
    bool allowed;
  };
  // Each refused row differs from an allowed one in a single part, so a failure points at the
  // check that let it through. The origin is spelled out instead of using kAppOrigin, which means
  // the allowed rows also pin that constant's value.
  const Case cases[] = {
      {"main", "tessaro://localhost", "plugin:window|minimize", true},
      {"main", "tessaro://localhost", "plugin:app|version", true},
      {"settings", "tessaro://localhost", "plugin:window|minimize", false},  // another label
      {"", "tessaro://localhost", "plugin:window|minimize", false},
      {"main", "https://localhost:47443", "plugin:window|minimize", false},  // another origin
      {"main", "tessaro://localhost/", "plugin:window|minimize", false},
      {"main", "tessaro://localhost.evil", "plugin:window|minimize", false},
      {"main", "", "plugin:window|minimize", false},
      {"main", "tessaro://localhost", "plugin:window|close", false},  // unlisted command
      {"main", "tessaro://localhost", "plugin:updater|check", false},
      {"main", "tessaro://localhost", "window|minimize", false},  // not "plugin:P|C"
      {"main", "tessaro://localhost", "plugin:window|minimize ", false},
      {"main", "tessaro://localhost", "plugin:Window|minimize", false},
      {"main", "tessaro://localhost", "minimize", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list->allows(c.label, c.origin, c.command), c.allowed) << c.label << " " << c.origin << " " << c.command;
}
