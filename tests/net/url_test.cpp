#include <gtest/gtest.h>

#include "net/url.hpp"

namespace net = tessaro::net;

namespace {

TEST(UrlTest, SplitsAddressesIntoTheirParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> effective_port;
    const char* path;
    std::optional<std::string> query;
  };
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
    if (c.query) {
      EXPECT_EQ(url->query, c.query);
    }
  }
  EXPECT_EQ(net::parse_url("https://h/p#frag")->fragment, "frag");
}

TEST(UrlTest, RefusesTextsThatAreNotAddressesWithAHost) {
  for (const char* text : {"", "just words", "mailto:someone@example.com", "http://", "https://h:99999/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(net::parse_url(text));
  }
}

TEST(UrlTest, FormEncodesQueriesInOrder) {
  EXPECT_EQ(net::form_urlencode({{"scope", "openid profile email"}, {"redirect_uri", "http://127.0.0.1:5/cb"},
                                 {"a*-._", "~ü&="}}),
            "scope=openid+profile+email&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb&a*-._=%7E%C3%BC%26%3D");
  EXPECT_EQ(net::form_urlencode({}), "");
}

TEST(UrlTest, AppendsToAnExistingQueryAndKeepsTheFragment) {
  net::QueryParams params{{"state", "s 1"}, {"nonce", "n"}};
  EXPECT_EQ(net::append_query("https://idp/auth", params), "https://idp/auth?state=s+1&nonce=n");
  EXPECT_EQ(net::append_query("https://idp/auth?tenant=x", params), "https://idp/auth?tenant=x&state=s+1&nonce=n");
  EXPECT_EQ(net::append_query("https://idp/auth?", params), "https://idp/auth?state=s+1&nonce=n");
  EXPECT_EQ(net::append_query("https://idp/auth#f", params), "https://idp/auth?state=s+1&nonce=n#f");
  EXPECT_EQ(net::append_query("https://idp/auth", {}), "https://idp/auth");
}

}  // namespace
