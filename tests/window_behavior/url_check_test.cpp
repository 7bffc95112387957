#include "window_behavior/url_check.hpp"

#include <gtest/gtest.h>

namespace tessaro::window_behavior {
namespace {

TEST(AbsoluteUrl, FollowsTheBasicParsersFailures) {
  struct Case {
    std::string_view url;
    bool valid;
  };
  const Case cases[] = {
      // Accepted, also with the parser's validation errors.
      {"quillmere-tessaro-universal://open", true},
      {"quillmere-tessaro-universal:open", true},
      {"https://example.com/path?q=1#f", true},
      {"http:example.com", true},         // missing slashes: a validation error only
      {"http:\\\\example.com\\a", true},  // backslashes in a special URL
      {"  https://example.com  ", true},  // surrounding spaces are stripped
      {"ht\ttps://exa\nmple.com", true},  // tabs and newlines anywhere are removed
      {"https://user:pass@example.com:8080/", true},
      {"https://example.com:/", true},  // empty port
      {"https:///host/path", true},     // extra slashes are skipped: the host is "host"
      {"https://[::1]:443/", true},
      {"https://[2001:db8::1:0:0:1]/", true},
      {"https://[::ffff:192.168.0.1]/", true},
      {"http://192.168.0.1/", true},
      {"http://0x7f.1/", true},
      {"http://example.com./", true},
      {"https://bücher.example/", true},
      {"https://%62ar.example/", true},  // percent-decoded to "bar"
      {"foo://", true},                  // non-special: an empty host is fine
      {"foo://h%zz/", true},
      {"mailto:someone@example.com", true},
      {"data:text/plain,hi", true},
      {"file:///etc/passwd", true},
      {"file://localhost/etc", true},
      {"file:relative", true},
      {"javascript:alert(1)", true},
      // Refused.
      {"", false},
      {"open", false},
      {"/relative/path", false},
      {"1http://example.com", false},
      {"ht tp://example.com", false},
      {"https://", false},
      {"https://user@/", false},
      {"https://exa mple.com/", false},
      {"https://exa<mple.com/", false},
      {"https://example.com:65536/", false},
      {"https://example.com:8o/", false},
      {"https://:80/", false},
      {"https://[::1/", false},
      {"https://[1:2:3:4:5:6:7:8:9]/", false},
      {"https://[::1::2]/", false},
      {"https://[::1.2.3]/", false},
      {"http://1.2.3.256/", false},
      {"http://1.2.3.4.5/", false},
      {"http://08/", false},
      {"https://%00.example/", false},
      {"https://ex%25ample.com/", false},  // decodes to a forbidden "%"
      {"foo://exa mple/", false},
      {"foo://a^b/", false},
      {"foo://a\\b/", false},
      {"foo://:1/", false},
      {"foo://h:99999/", false},
      {"file://host:80/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_absolute_url(c.url), c.valid) << c.url;
}

}  // namespace
}  // namespace tessaro::window_behavior
