/*
 * Pins down how addresses are split, refused, encoded and extended, and how the lower-level host
 * and percent-decoding helpers treat odd input. Most tests walk a table or a list of literals,
 * with SCOPED_TRACE naming the entry that failed.
 */
#include <gtest/gtest.h>

#include "net/url.hpp"
#include "net/url_syntax.hpp"

namespace net = tessaro::net;

namespace {

TEST(UrlTest, SplitsAddressesIntoTheirParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    // `port` is what the text states, while `effective_port` also takes in the scheme's default.
    // The wss case has neither, so both stay empty.
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> effective_port;
    const char* path;
    std::optional<std::string> query;
  };
  // The first case expects the scheme in lower case but the host unchanged, and 443 although no
  // port is written. A missing path becomes "/".
  for (const auto& c : {
           Case{"HTTPS://Example.COM/a/b?x=1#top", "https", "Example.COM", {}, 443, "/a/b", "x=1"},
           Case{"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, 8080, "/", {}},
           Case{"https://[::1]:47443/v1?", "https", "[::1]", 47443, 47443, "/v1", {}},
           Case{"wss://host/socket", "wss", "host", {}, {}, "/socket", {}},
       }) {
    SCOPED_TRACE(c.text);
    auto url = net::parse_url(c.text);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->port_or_default(), c.effective_port);
    EXPECT_EQ(url->path, c.path);
    // An empty expectation means the query is not compared, as for "/v1?".
    if (c.query) {
      EXPECT_EQ(url->query, c.query);
    }
  }
  EXPECT_EQ(net::parse_url("https://h/p#frag")->fragment, "frag");
}

TEST(UrlTest, RefusesTextsThatAreNotAddressesWithAHost) {
  // The last text has a host, but its port 99999 exceeds the 16-bit limit of 65535.
  for (const char* text : {"", "just words", "mailto:someone@example.com", "http://", "https://h:99999/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(net::parse_url(text));
  }
}

TEST(UrlTest, FormEncodesQueriesInOrder) {
  // Spaces become "+", and "*", "-", "." and "_" stay as they are, while "~" is escaped. "ü" is
  // two bytes in UTF-8 and so gives %C3%BC.
  EXPECT_EQ(net::form_urlencode(
                {{"scope", "openid profile email"}, {"redirect_uri", "http://127.0.0.1:5/cb"}, {"a*-._", "~ü&="}}),
            "scope=openid+profile+email&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&a*-._=%7E%C3%BC%26%3D");
  EXPECT_EQ(net::form_urlencode({}), "");
}

TEST(UrlTest, AppendsToAnExistingQueryAndKeepsTheFragment) {
  // New parameters follow "?" or, after an existing query, "&"; a bare trailing "?" is reused.
  // They go in before the fragment, and an empty list changes nothing.
  net::QueryParams params{{"state", "s 1"}, {"nonce", "n"}};
  EXPECT_EQ(net::append_query("https://idp/auth", params), "https://idp/auth?state=s+1&nonce=n");
  EXPECT_EQ(net::append_query("https://idp/auth?tenant=x", params), "https://idp/auth?tenant=x&state=s+1&nonce=n");
  EXPECT_EQ(net::append_query("https://idp/auth?", params), "https://idp/auth?state=s+1&nonce=n");
  EXPECT_EQ(net::append_query("https://idp/auth#f", params), "https://idp/auth?state=s+1&nonce=n#f");
  EXPECT_EQ(net::append_query("https://idp/auth", {}), "https://idp/auth");
}

TEST(UrlSyntaxTest, Ipv4HostsInEveryNotationTheStandardAllows) {
  struct Case {
    const char* host;
    bool ends_in_a_number;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},   {"0x7f.1", true, "127.0.0.1"},
      {"0177.0.0.01", true, "127.0.0.1"}, {"2130706433", true, "127.0.0.1"},
      {"1.2.3.4.", true, "1.2.3.4"},      {"0x", true, "0.0.0.0"},
      {"1.2.3.4.5", true, std::nullopt},  {"256.1.1.1", true, std::nullopt},
      {"1.2.3.256", true, std::nullopt},  {"1.2.3.0x100000000", true, std::nullopt},
      {"08.1.1.1", true, std::nullopt},  // 8 is no octal digit
      {"1.2.3.09", true, std::nullopt},   {"example.com", false, std::nullopt},
      {"1.2.3.x4", false, std::nullopt},  {"1.0xg", false, std::nullopt},
      {".", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(net::url_syntax::ends_in_a_number(c.host), c.ends_in_a_number);
    EXPECT_EQ(net::url_syntax::parse_ipv4(c.host), c.address);
  }
}

TEST(UrlSyntaxTest, PercentDecodingLeavesStrayPercentSignsAlone) {
  EXPECT_EQ(net::url_syntax::percent_decode("a%20b%2Fc%2fd"), "a b/c/d");
  EXPECT_EQ(net::url_syntax::percent_decode("100%"), "100%");
  EXPECT_EQ(net::url_syntax::percent_decode("%zz%4"), "%zz%4");
  // The expected string is built with an explicit length because a literal "\0" would convert to
  // an empty string.
  EXPECT_EQ(net::url_syntax::percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
