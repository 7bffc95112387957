/*
 * Table-driven checks of the helpers that read a file's name from a path, guess its MIME type and
 * handle bytes that may not be UTF-8. A path's last component is found first in spirit: trailing
 * slashes and "/." are ignored, while ".." gives no name, and the type lookup follows the same
 * reading. The UTF-8 tests pair a strict validator with a lossy converter and hold them to one
 * idea of what is well formed. Nothing here touches the disk, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transfer/mime.hpp"

using tessaro::transfer::is_valid_utf8;
using tessaro::transfer::last_component;
using tessaro::transfer::mime_type_for_path;
using tessaro::transfer::utf8_lossy;

// The last extension decides, whatever its letter case: "archive.tar.gz" is looked up as "gz" and
// gives gzip. A leading dot alone starts a hidden name, not an extension, so ".gz" has no type.
// "folder.png/" still gives image/png because the lookup goes by the path's text and does not ask
// whether it is a folder.
TEST(MimeTableTest, TypesByExtension) {
  struct Case {
    const char* path;
    std::optional<std::string> type;
  };
  const Case cases[] = {
      {"notes.txt", "text/plain"},
      {"a.LOG", "text/plain"},
      {"README.md", "text/plain"},
      {"t.csv", "text/csv"},
      {"p.htm", "text/html"},
      {"p.HTML", "text/html"},
      {"d.json", "application/json"},
      {"/x/y/doc.pdf", "application/pdf"},
      {"i.png", "image/png"},
      {"photo.JPEG", "image/jpeg"},
      {"x.JPG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.tif", "image/tiff"},
      {"a.tiff", "image/tiff"},
      {"a.bmp", "image/bmp"},
      {"a.ico", "image/x-icon"},
      {"a.svg", "image/svg+xml"},
      {"a.webp", "image/webp"},
      {"a.avif", "image/avif"},
      {"v.mp4", "video/mp4"},
      {"v.mov", "video/quicktime"},
      {"v.mkv", "video/x-matroska"},
      {"v.m4v", "video/x-m4v"},
      {"v.avi", "video/x-msvideo"},
      {"v.wmv", "video/x-ms-wmv"},
      {"v.mpg", "video/mpeg"},
      {"v.mpeg", "video/mpeg"},
      {"v.3gp", "video/3gpp"},
      {"v.flv", "video/x-flv"},
      {"v.webm", "video/webm"},
      {"s.mp3", "audio/mpeg"},
      {"z.zip", "application/zip"},
      {"archive.tar.gz", "application/gzip"},
      {"b.tgz", "application/gzip"},
      {"r.rar", "application/vnd.rar"},
      {"s.7z", "application/x-7z-compressed"},
      // No extension, hidden name without a further dot, unknown, trailing dot, a folder-like path.
      {"notes", std::nullopt},
      {".gz", std::nullopt},
      {"dir/.gz", std::nullopt},
      {"a.docx", std::nullopt},
      {"a.", std::nullopt},
      {"a.z", std::nullopt},
      {"x.pdf/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"folder.png/", "image/png"},
      {"a.png/.", "image/png"},
      {"a.\xC3\xA9\xC3\xA9", std::nullopt},
      {"a.P\xC3\x89G", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for_path(c.path), c.type) << c.path;
}

TEST(MimeTableTest, LastComponent) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"a/b", "b"},         {"a/b/", "b"},          {"a//b//", "b"},      {"a/b/.", "b"},      {"/a", "a"},
      {"x", "x"},           {"/", std::nullopt},    {"", std::nullopt},   {".", std::nullopt}, {"./", std::nullopt},
      {"/.", std::nullopt}, {"a/..", std::nullopt}, {"..", std::nullopt}, {"./x", "x"},
  };
  for (const auto& c : cases) {
    auto got = last_component(c.path);
    // The name is copied into a std::string so that both branches of the conditional have the same
    // optional type and can be compared with the table.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.name) << c.path;
  }
}

TEST(MimeTableTest, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xE4\xB8\xAD\xE6\x96\x87"));  // 中文
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));          // U+1F600
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE4\xB8"));          // cut short
  // The literal is split because "b" is a hex digit: written in one piece, the escape after the
  // backslash would swallow it.
  EXPECT_EQ(utf8_lossy("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

// Every byte that starts no well-formed sequence becomes one U+FFFD; a NUL is a character like any other.
TEST(MimeTableTest, LossyConversionReplacesEachIllFormedByte) {
  using namespace std::string_literals;
  // The three bytes that encode U+FFFD in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    // These are std::string and not const char* because some rows hold a NUL in the middle. The s
    // suffix keeps the literal's full length, where a plain literal would be cut at the NUL.
    std::string in;
    std::string out;
    bool valid;
  };
  // Replacement goes byte by byte, not once per broken sequence: "\xE4\xB8x" gives two
  // replacements and then the "x", which is kept because it is well formed by itself. The rows
  // marked valid must come back unchanged.
  const Case cases[] = {
      {"", "", true},
      {"a\0b"s, "a\0b"s, true},
      {"\xE4\xB8\xAD\0\xE6\x96\x87"s, "\xE4\xB8\xAD\0\xE6\x96\x87"s, true},
      {"\xC0\xAF", r + r, false},                                       // overlong "/"
      {"\xE0\x80\xAF", r + r + r, false},                               // overlong, three bytes
      {"\xF0\x80\x80\xAF", r + r + r + r, false},                       // overlong, four bytes
      {"\xE4\xB8x", r + r + "x", false},                                // cut short by a letter
      {"x\xE4\xB8", "x" + r + r, false},                                // cut short by the end
      {"\xED\xA0\x80\xE4\xB8\xAD", r + r + r + "\xE4\xB8\xAD", false},  // surrogate, then 中
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r, false},               // five-byte form
      {"\0\xFF"s, "\0"s + r, false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes unprintable bytes, so a failing row can be told from its trace.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
  }
}
