/*
 * Round-trips a SecondStart record through its wire form, feeds the decoder broken payloads, and
 * picks scheme links out of an argument list. encode_second_start puts a length in front, and the
 * decoder takes the payload without it.
 */
#include <gtest/gtest.h>

#include "framework/plugins/deep_link.hpp"
#include "framework/plugins/single_instance.hpp"

using namespace tessaro::framework;

TEST(SecondStartTest, MessageRoundTripAndRefusals) {
  SecondStart start{{"/usr/bin/tessaro-desktop", "quillmere-tessaro-universal://open?x=1", "中文"}, "/home/u", "id-1"};
  auto wire = encode_second_start(start);
  // The length is four bytes, lowest byte first, and does not count itself. The unsigned char
  // casts keep a byte of 0x80 or more from spreading its sign into the higher bits.
  std::uint32_t size = static_cast<unsigned char>(wire[0]) | (static_cast<unsigned char>(wire[1]) << 8) |
                       (static_cast<unsigned char>(wire[2]) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(wire[3])) << 24);
  ASSERT_EQ(size, wire.size() - 4);
  auto back = decode_second_start(std::string_view(wire).substr(4));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, start.args);
  EXPECT_EQ(back->cwd, "/home/u");
  EXPECT_EQ(back->startup_id, "id-1");

  for (std::string_view bad :
       {"", "[]", R"({"args": "x", "cwd": "/", "startupId": ""})", R"({"args": [1], "cwd": "/", "startupId": ""})",
        R"({"args": [], "startupId": ""})", R"({"args": [], "cwd": "/", "startupId": ""} trailing)"})
    EXPECT_FALSE(decode_second_start(bad).has_value()) << bad;
  EXPECT_FALSE(decode_second_start(std::string(SingleInstancePlugin::kMaxMessage + 1, ' ')).has_value());
}

TEST(DeepLinkTest, LinksAmongArguments) {
  std::vector<std::string> schemes{"quillmere-tessaro-universal"};
  // Element 0 is the program's own name and is skipped even when it looks like a link. The scheme
  // matches in either case but must be followed directly by a colon.
  EXPECT_EQ(DeepLinkPlugin::links_in(
                {"quillmere-tessaro-universal://ignored-argv0", "--flag", "quillmere-tessaro-universal://open",
                 "Quillmere-Tessaro-Universal:x", "quillmere-tessaro-universalx://no", "https://example.com",
                 "quillmere-tessaro-universal"},
                schemes),
            (std::vector<std::string>{"quillmere-tessaro-universal://open", "Quillmere-Tessaro-Universal:x"}));
  EXPECT_TRUE(DeepLinkPlugin::links_in({"prog"}, schemes).empty());
  EXPECT_FALSE(DeepLinkPlugin().register_scheme("quillmere-tessaro-universal").ok());
}
