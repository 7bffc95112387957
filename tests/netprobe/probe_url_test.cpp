/*
 * Checks how a URL text becomes the pieces a probe needs: the Host value, the host to connect to,
 * the port, the request target and whether TLS is used. One table lists accepted texts with their
 * normalised parts and another lists texts that must give no address. A last test looks at
 * parse_url directly, where a missing port or query is still visible as an absent value.
 */
#include <gtest/gtest.h>

#include "netprobe/probe_url.hpp"

using tessaro::netprobe::parse_url;
using tessaro::netprobe::probe_address;

namespace {

// The two hosts differ for IPv6: host_header keeps the brackets while connect_host is the bare
// address. Neither carries the port, even when the URL names one.
struct AddressCase {
  const char* url;
  const char* host_header;
  const char* connect_host;
  std::uint16_t port;
  const char* target;
  bool tls;
};

const AddressCase kAddresses[] = {
    {"http://127.0.0.1:8080/p?q=1#frag", "127.0.0.1", "127.0.0.1", 8080, "/p?q=1", false},
    {"HTTPS://Example.COM/A/B", "example.com", "example.com", 443, "/A/B", true},
    {"https://[::1]:8443/x", "[::1]", "::1", 8443, "/x", true},
    {"https://[0:0:0:0:0:0:0:1]/", "[::1]", "::1", 443, "/", true},
    {"http://[2001:DB8:0:0:1:0:0:1]/", "[2001:db8::1:0:0:1]", "2001:db8::1:0:0:1", 80, "/", false},
    {"http://[::ffff:1.2.3.4]/", "[::ffff:102:304]", "::ffff:102:304", 80, "/", false},
    {"http://[::FFFF:1.2.3.4]/", "[::ffff:102:304]", "::ffff:102:304", 80, "/", false},
    {"http://[::1.2.3.4]/", "[::102:304]", "::102:304", 80, "/", false},
    {"http://h", "h", "h", 80, "/", false},
    {"http://h/a?", "h", "h", 80, "/a?", false},
    {"http://h?x", "h", "h", 80, "/?x", false},
    {"http://h#only-fragment", "h", "h", 80, "/", false},
    {"ws://h/socket", "h", "h", 80, "/socket", false},
    {"wss://h", "h", "h", 443, "/", false},
    {"ftp://h/f", "h", "h", 21, "/f", false},
    {"foo://h/x", "h", "h", 443, "/x", false},
    {"foo://Mixed:81", "Mixed", "Mixed", 81, "", false},
    {"http://h:80/", "h", "h", 80, "/", false},
    {"https://h:80/", "h", "h", 80, "/", true},
    {"http://user:pw@h:81/", "h", "h", 81, "/", false},
    {"http://h:/", "h", "h", 80, "/", false},
    {"http://h/a/./b/../c", "h", "h", 80, "/a/c", false},
    {"http://h/a/%2e%2E/x/..", "h", "h", 80, "/", false},
    {"http://h/a/./", "h", "h", 80, "/a/", false},
    {"http://h/a b\"<>`{}", "h", "h", 80, "/a%20b%22%3C%3E%60%7B%7D", false},
    {"http://h/?a b'", "h", "h", 80, "/?a%20b%27", false},
    {"foo://h/?a b'", "h", "h", 443, "/?a%20b'", false},
    {"http://h/\xC3\xA9", "h", "h", 80, "/%C3%A9", false},
    {"http://0x7f.1/", "127.0.0.1", "127.0.0.1", 80, "/", false},
    {"http://2130706433/", "127.0.0.1", "127.0.0.1", 80, "/", false},
    {"http://%6C%6Fcalhost/", "localhost", "localhost", 80, "/", false},
    {"http:\\\\h\\a\\b", "h", "h", 80, "/a/b", false},
    {"http:h/p", "h", "h", 80, "/p", false},
    {"  http://h/a\tb\n  ", "h", "h", 80, "/ab", false},
};

TEST(ProbeUrlTest, DerivesHostPortAndTarget) {
  for (const auto& c : kAddresses) {
    SCOPED_TRACE(c.url);
    auto address = probe_address(c.url);
    // Stops the whole test at the first refused URL, since the lines below dereference the
    // optional.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->host_header, c.host_header);
    EXPECT_EQ(address->connect_host, c.connect_host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->target, c.target);
    EXPECT_EQ(address->use_tls, c.tls);
  }
}

TEST(ProbeUrlTest, RefusesTextsThatAreNotUrlsOrHaveNoHost) {
  // Numbers fail when they outgrow their place: 99999 exceeds the largest port 65535, 256 does not
  // fit one byte, and 0x100000000 does not fit the last byte of a four-part address. The non-ASCII
  // literal is split in two because a hex escape would otherwise swallow the following "c" as
  // another digit.
  const char* refused[] = {
      "",
      "not a url",
      "//h/x",           // no scheme
      "1http://h/",      // a scheme starts with a letter
      "localhost:8080",  // scheme "localhost", no host
      "mailto:someone@example.com",
      "foo:/just/a/path",
      "http://",
      "http://:80/",
      "http://u@/a",  // a user-info and no host: "a" is the path
      "http://h:99999/",
      "http://h:8a/",
      "http://exa mple/",
      "http://a%zz/",
      "http://[::1/",
      "http://[::1%eth0]/",
      "http://[1:2:3]/",
      "http://1.2.3.4.5/",
      "http://256.1.1.1/",
      "http://1.2.3.0x100000000/",
      "http://b\xC3\xBC"
      "cher.example/",  // internationalised names are not converted
      "file:///etc/hosts",
      "file://localhost/etc/hosts",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(probe_address(url).has_value());
  }
}

TEST(ProbeUrlTest, KeepsAnEmptyQueryApartFromNone) {
  auto with_empty = parse_url("https://h/p?");
  auto without = parse_url("https://h/p");
  ASSERT_TRUE(with_empty && without);
  // The difference reaches the wire: "/a?" in the table above keeps its question mark in the
  // target.
  EXPECT_EQ(with_empty->query, std::optional<std::string>(""));
  EXPECT_EQ(without->query, std::nullopt);
  EXPECT_EQ(with_empty->scheme, "https");
  // parse_url leaves an unstated port empty; the default of 443 appears only in what probe_address
  // returns.
  EXPECT_EQ(with_empty->port, std::nullopt);
}

}  // namespace
