#include "window_behavior/activation.hpp"

#include <gtest/gtest.h>

namespace tessaro::window_behavior {
namespace {

TEST(DeepLinkPayload, AcceptsArraysOfAbsoluteUrlsOnly) {
  struct Case {
    std::string_view payload;
    bool accepted;
  };
  const Case cases[] = {
      {R"(["quillmere-tessaro-universal://open"])", true},
      {R"([])", true},
      {" \t\r\n[ \"https://example.com/a\" ,\n\"mailto:x@y\" ] \n", true},
      {R"(["quillmere-tessaro-universal://open", "HTTP://EXAMPLE.COM"])", true},
      {"", false},
      {"not json", false},
      {R"("quillmere-tessaro-universal://open")", false},  // not an array
      {R"({"url": "https://example.com"})", false},
      {R"([1])", false},
      {R"([null])", false},
      {R"(["open"])", false},                  // relative
      {R"(["https://exa mple.com"])", false},  // invalid host
      {R"([] [])", false},                     // something after the array
      {"[]x", false},
      {"\xEF\xBB\xBF[]", false},  // a byte-order mark is not whitespace
      {"[]\f", false},            // form feed is not JSON whitespace
  };
  for (const auto& c : cases) EXPECT_EQ(is_deep_link_payload(c.payload), c.accepted) << c.payload;
}

}  // namespace
}  // namespace tessaro::window_behavior
