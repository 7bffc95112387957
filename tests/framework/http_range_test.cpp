/*
 * Feeds Range headers with body sizes to parse_range, and paths to the MIME lookup, and compares
 * the results with fixed values, without a server or files on disk.
 */
#include <gtest/gtest.h>

#include "framework/http_range.hpp"
#include "framework/mime.hpp"

using namespace tessaro::framework;

TEST(HttpRangeTest, Table) {
  using K = RangeRequest::Kind;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    K kind;
    // Both ends are inclusive, so "bytes=-30" of 100 bytes gives 70 to 99. They are compared only
    // for Partial rows; elsewhere the zeros are fillers.
    std::uint64_t start, end;
  };
  const Case cases[] = {
      {std::nullopt, 100, K::Whole, 0, 0},
      {"bytes=0-", 100, K::Partial, 0, 99},
      {"bytes=10-19", 100, K::Partial, 10, 19},
      {"bytes=90-500", 100, K::Partial, 90, 99},  // end clipped
      {"bytes=-30", 100, K::Partial, 70, 99},
      {"bytes=-300", 100, K::Partial, 0, 99},
      {"bytes=99-99", 100, K::Partial, 99, 99},
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=20-10", 100, K::Whole, 0, 0},    // malformed: ignored
      {"bytes=0-1,5-6", 100, K::Whole, 0, 0},  // several ranges: whole body
      {"items=0-1", 100, K::Whole, 0, 0},
      {"bytes=abc-", 100, K::Whole, 0, 0},
      {"bytes=18446744073709551616-", 100, K::Whole, 0, 0},
      {" Bytes=5-6 ", 100, K::Partial, 5, 6},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << (c.header ? *c.header : "<none>");
    // This guard also makes the *c.header below valid, since the row without a header expects
    // Whole.
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.range.start, c.start) << *c.header;
      EXPECT_EQ(r.range.end, c.end) << *c.header;
    }
  }
}

// Letter case in the extension does not matter, and a dot in a folder name, as in "dir.d/noext",
// does not count as one. Unknown types fall back to octet-stream.
TEST(MimeTest, ByExtension) {
  EXPECT_EQ(mime_for_path("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_for_path("/assets/pdf.worker.min-CjEcRF4W.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_for_path("/tmp/Clip.MP4"), "video/mp4");
  EXPECT_EQ(mime_for_path("/tmp/noext"), "application/octet-stream");
  EXPECT_EQ(mime_for_path("/tmp/dir.d/noext"), "application/octet-stream");
  EXPECT_TRUE(is_media_mime(mime_for_path("/a.webm")));
  EXPECT_FALSE(is_media_mime(mime_for_path("/a.js")));
}
