/*
 * Tests the table of embedded web files against the fixture folder it was generated from. The
 * folder is read from disk at run time and serves as the expected content, so table and folder
 * must be in step. The tests cover exact lookup by key, decompression, the script hashes for a
 * page, and resolve, which tries further candidates when a path has no file of its own and logs
 * each miss.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fixture.hpp"
#include "log/log.hpp"

using namespace tessaro;
using context::fixture_assets;
using context::make_asset_table;

TEST(AssetTableTest, HoldsEveryFileOfTheFolderUnderAKeyBeginningWithSlash) {
  auto table = make_asset_table(fixture_assets());
  auto files = fixture::files();
  std::vector<std::string> expected_keys;
  // A std::map iterates in ascending key order, so the vector comparison also requires the table
  // to return its keys sorted.
  for (const auto& [key, _] : files) expected_keys.push_back(key);
  EXPECT_EQ(table->keys(), expected_keys);  // both sorted
  // A fixed count keeps the comparison above from passing with two empty lists.
  EXPECT_EQ(files.size(), 7u);
  for (const auto& key : table->keys()) EXPECT_TRUE(key.starts_with("/")) << key;
  EXPECT_TRUE(files.contains("/assets/img/mark.png"));  // nested path, "/" between segments
}

TEST(AssetTableTest, EachStoredStreamDecompressesToTheExactFileBytes) {
  auto table = make_asset_table(fixture_assets());
  for (const auto& [key, bytes] : fixture::files()) {
    auto stored = table->get(key);
    ASSERT_TRUE(stored.has_value()) << key;
    EXPECT_EQ(*stored, bytes) << key;
  }
  // The streams are brotli, not a copy: the table's data is smaller than the text files it holds.
  const auto& data = fixture_assets();
  // Looks for the slot of a text file, as an already compressed picture might not shrink.
  auto index = std::find_if(data.slots.begin(), data.slots.end(), [](auto& a) { return a.key == "/index.html"; });
  ASSERT_NE(index, data.slots.end());
  EXPECT_LT(index->stored_size, index->size);
}

TEST(AssetTableTest, EveryScriptFileAndOnlyScriptFilesHaveAGlobalHash) {
  auto table = make_asset_table(fixture_assets());
  auto globals = table->script_hashes("/assets/img/mark.png");  // not a page: the global hashes alone
  std::set<std::string> expected = {fixture::kMainScriptHash, fixture::kWorkerHash};
  EXPECT_EQ(std::set<std::string>(globals.begin(), globals.end()), expected);
  // The set above would hide a repeated hash, so the size of the returned list is checked as well.
  EXPECT_EQ(globals.size(), 2u);
  // A SHA-256 digest has 32 bytes, which is 44 characters in base64. With "sha256-" (7) and the
  // two quotes that makes 53.
  for (const auto& hash : globals) EXPECT_EQ(hash.size(), 53u) << hash;
  EXPECT_EQ(std::count(globals.begin(), globals.end(), fixture::kPictureHash), 0);
}

TEST(AssetTableTest, PageHashesFollowTheGlobalHashesForThatPageOnly) {
  auto table = make_asset_table(fixture_assets());
  auto globals = table->script_hashes("/index.html");
  EXPECT_EQ(globals.size(), 2u);  // the page's inline scripts: none (the commented one is no script)
  auto guide = table->script_hashes("/guide/index.html");
  // The order is part of the expectation: the global hashes first, then the page's own in the
  // sequence given here. A page without inline scripts gets the global ones alone.
  std::vector<std::string> expected = globals;
  expected.push_back(fixture::kGuideInlineHash);
  expected.push_back(fixture::kGuideImportMapHash);
  EXPECT_EQ(guide, expected);
  EXPECT_EQ(table->script_hashes("/terms.html"), globals);
}

TEST(AssetTableTest, PerfectHashFindsEveryKeyAndRejectsNearMisses) {
  auto table = make_asset_table(fixture_assets());
  for (const auto& key : table->keys()) EXPECT_TRUE(table->get(key).has_value()) << key;
  // A perfect hash is only collision-free for the keys it was built from. Any other text may land
  // on an occupied slot, so a lookup has to compare the stored key in full.
  const char* near_misses[] = {"",
                               "/",
                               "index.html",
                               "/index.htm",
                               "/Index.html",
                               "/index.html/",
                               "/index.html ",
                               "//index.html",
                               "/assets/main-Fx12ab34.j",
                               "/assets/main-Fx12ab34.jsx",
                               "/assets/img",
                               "/assets/img/mark.PNG",
                               "/guide",
                               "/guide/"};
  for (const char* key : near_misses) EXPECT_FALSE(table->get(key).has_value()) << key;
  // The explicit length of 12 covers the 11 characters of the key plus the NUL. Built from a plain
  // C string, the view would stop at the NUL and become the valid key.
  EXPECT_FALSE(table->get(std::string_view("/index.html\0", 12)).has_value());
  for (int i = 0; i < 2000; ++i) EXPECT_FALSE(table->get("/assets/probe-" + std::to_string(i) + ".js").has_value());
}

TEST(AssetTableTest, ResolveFallsBackToTheSinglePageAndLogsEachMiss) {
  // The misses are expected as records of the framework target, so the filter opens that target
  // down to debug and keeps the others at warn.
  log::install({.filter = *log::Filter::parse("framework=debug,warn"), .color = false});
  auto table = make_asset_table(fixture_assets());
  struct Case {
    const char* path;
    const char* key;
    std::vector<std::pair<std::string, std::string>> misses;  // asset, next candidate
  };
  // The candidates for a path are the path itself, then with ".html", then with "/index.html", and
  // at last "/index.html" of the root. "/guide" misses twice before "/guide/index.html" is found;
  // "/files" misses three times and ends at the root page. A trailing slash is dropped before the
  // first try, so "/guide/" logs the same misses as "/guide".
  const std::vector<Case> cases = {
      {"/", "/index.html", {}},
      {"/index.html", "/index.html", {}},
      {"/assets/img/mark.png", "/assets/img/mark.png", {}},
      {"/terms", "/terms.html", {{"/terms", "/terms.html"}}},
      {"/guide", "/guide/index.html", {{"/guide", "/guide.html"}, {"/guide.html", "/guide/index.html"}}},
      {"/guide/", "/guide/index.html", {{"/guide", "/guide.html"}, {"/guide.html", "/guide/index.html"}}},
      {"/files",
       "/index.html",
       {{"/files", "/files.html"}, {"/files.html", "/files/index.html"}, {"/files/index.html", "/index.html"}}},
      {"/shares/abc/def",
       "/index.html",
       {{"/shares/abc/def", "/shares/abc/def.html"},
        {"/shares/abc/def.html", "/shares/abc/def/index.html"},
        {"/shares/abc/def/index.html", "/index.html"}}},
  };
  auto files = fixture::files();
  for (const auto& c : cases) {
    log::Capture capture;
    auto asset = table->resolve(c.path);
    ASSERT_TRUE(asset.has_value()) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->bytes, files[c.key]) << c.path;
    auto records = capture.matching(log::target::framework, "asset not found; trying the next candidate");
    ASSERT_EQ(records.size(), c.misses.size()) << c.path;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].field("asset"), c.misses[i].first) << c.path;
      EXPECT_EQ(records[i].field("next"), c.misses[i].second) << c.path;
    }
  }
}

TEST(AssetTableTest, ACorruptStreamFailsTheRequestInsteadOfFallingBack) {
  const auto& good = fixture_assets();
  // The garbage is as long as the real blob, so the slots copied from the good table still point
  // inside it. broken.blob merely borrows this memory, so the vector must outlive the table's use
  // of it.
  std::vector<std::uint8_t> garbage(good.blob_size, 0xA5);
  context::EmbeddedAssets broken = good;
  broken.blob = garbage.data();
  auto table = make_asset_table(broken);
  log::Capture capture;
  EXPECT_FALSE(table->get("/index.html").has_value());
  // "/files" has no file and falls back to "/index.html", which exists but cannot be decompressed;
  // the result is empty rather than yet another candidate.
  EXPECT_FALSE(table->resolve("/files").has_value());
  EXPECT_FALSE(capture.matching(log::target::framework, "embedded asset does not decompress").empty());
}
