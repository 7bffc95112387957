#include <gtest/gtest.h>

#include "context/app_context.hpp"

using tessaro::context::SemVer;

TEST(SemVerTest, ParsesValidVersionsAndRefusesInvalidOnes) {
  struct Case {
    const char* text;
    bool valid;
    std::uint64_t major = 0, minor = 0, patch = 0;
    const char* pre = "";
    const char* build = "";
  };
  const Case cases[] = {
      {"0.4.0", true, 0, 4, 0},
      {"1.2.3-rc.1+build.5", true, 1, 2, 3, "rc.1", "build.5"},
      {"10.20.30-alpha-1.0a", true, 10, 20, 30, "alpha-1.0a"},
      {"1.0.0+001", true, 1, 0, 0, "", "001"},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", true, 18446744073709551615ULL, 0, 0},
      {"18446744073709551616.0.0", false},
      {"0.4", false},
      {"0.4.0.1", false},
      {"v0.4.0", false},
      {"01.4.0", false},
      {"0.4.0-", false},
      {"0.4.0-01", false},  // numeric pre-release identifier with a leading zero
      {"0.4.0-a..b", false},
      {"0.4.0+", false},
      {"0.4.0-a_b", false},
      {"", false},
      {" 0.4.0", false},
  };
  for (const auto& c : cases) {
    auto v = SemVer::parse(c.text);
    ASSERT_EQ(v.has_value(), c.valid) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
    EXPECT_EQ(v->build, c.build) << c.text;
    EXPECT_EQ(v->text(), c.text);
  }
}

TEST(SemVerTest, PrecedenceFollowsTheSemanticVersioningOrder) {
  const char* ordered[] = {"0.3.9",      "0.4.0-alpha",  "0.4.0-alpha.1", "0.4.0-alpha.beta",
                           "0.4.0-beta", "0.4.0-beta.2", "0.4.0-beta.11", "0.4.0-rc.1",
                           "0.4.0",      "0.4.1",        "0.10.0",        "1.0.0"};
  for (size_t i = 0; i < std::size(ordered); ++i)
    for (size_t j = 0; j < std::size(ordered); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(SemVer::parse(ordered[i])->compare(*SemVer::parse(ordered[j])), expected)
          << ordered[i] << " vs " << ordered[j];
    }
  EXPECT_EQ(SemVer::parse("0.4.0+a")->compare(*SemVer::parse("0.4.0+b")), 0);  // build metadata is ignored
  EXPECT_EQ(SemVer::parse("1.0.0-99999999999999999999")->compare(*SemVer::parse("1.0.0-100000000000000000000")), -1);
}
