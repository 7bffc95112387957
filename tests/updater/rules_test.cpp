// The updater's pure rules: status JSON, error classification, cache metadata, failure counts, versions.
#include <gtest/gtest.h>

#include <elf.h>

#include <filesystem>
#include <fstream>

#include "log/log.hpp"

#include "scratch_files.hpp"
#include "updater/cache.hpp"
#include "updater/package_rules.hpp"
#include "updater/report.hpp"
#include "updater/status.hpp"
#include "updater/updater.hpp"

namespace fs = std::filesystem;
using namespace tessaro;
using namespace tessaro::updater;

// Pins the updater's rules that need no service, by feeding them tables and small files and
// comparing exact results. The status part stores a value in the application state and passes it
// as JSON to an emitter. The cache part goes from a partial download through a commit to a package
// with metadata, and back to an absent folder. The remaining parts judge executables, addresses,
// trusted comments, failure counts, versions and the report body. Several refusals are also passed
// through the error classifier, because the user text depends on words in the raw error.
TEST(UpdaterStatusTest, InitialJsonAndEveryEmitIsSent) {
  AppState state;
  EXPECT_EQ(to_json(updater_status_snapshot(state)).dump(),
            R"({"phase":"idle","version":null,"mandatory":false,"progress":null,"error":null,"fallbackUrl":null})");
  std::vector<std::string> sent;
  StatusEmitter emit = [&](const nlohmann::ordered_json& payload) -> Status {
    sent.push_back(payload.dump());
    return {};
  };
  UpdaterStatus downloading{.phase = "downloading",
                            .version = "0.5.0",
                            .mandatory = true,
                            .progress = 42u,
                            .fallback_url = "https://h/v1/app/download?edition=cn&platform=linux-x86_64"};
  // Equal statuses are not merged: setting this one twice must send two payloads, so a listener
  // that missed the first still gets the second.
  set_updater_status(state, emit, downloading);
  set_updater_status(state, emit, downloading);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[0], R"({"phase":"downloading","version":"0.5.0","mandatory":true,"progress":42,"error":null,)"
                     R"("fallbackUrl":"https://h/v1/app/download?edition=cn&platform=linux-x86_64"})");
}

TEST(UpdaterStatusTest, FailedEmitKeepsTheRecordAndWarnsOnce) {
  AppState state;
  tessaro::log::Capture capture;
  // The emitter fails, yet the phase must be stored all the same: a caller that asks for the
  // snapshot sees checking although no event arrived. The failure shows up as one warning carrying
  // the emitter's text.
  set_updater_status(state, [](const nlohmann::ordered_json&) -> Status { return AppError::other("window gone"); },
                     {.phase = "checking"});
  EXPECT_EQ(updater_status_snapshot(state).phase, "checking");
  auto records = capture.matching("tessaro_desktop::updater", "更新状态事件发送失败");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("error"), "window gone");
}

TEST(UpdaterRulesTest, ClassifyUpdateErrorTable) {
  struct Case {
    const char* raw;
    const char* text;
  };
  // Matching ignores case, and the order of the rules decides when several words fit. The second
  // row names both a signature and status 500 and gets the verification text, so the signature
  // takes precedence over the status. The first row mentions a connection but counts as a timeout.
  const Case cases[] = {
      {"CONNECTION TIMED OUT", "网络超时"},
      {"signature verification failed: the service answered with status 500", "更新包校验失败"},
      {"update check failed: the service answered with status 503", "更新服务暂时不可用"},
      {"error sending request for url (https://h/app/update)", "网络连接失败"},
      {"dns error: failed to lookup address", "网络连接失败"},
      {"operation timeout", "网络超时"},
      {"", "未知错误"},
      {"update manifest is invalid", "未知错误"},
      {"SIGNATURE", "更新包校验失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_update_error(c.raw), c.text) << c.raw;
}

TEST(UpdaterRulesTest, CachedMetaReadForms) {
  struct Case {
    const char* text;
    bool ok;
    const char* version;
    bool mandatory;
  };
  // Both an object and a two-element array are accepted, and keys may come in any order with
  // unknown ones beside them. A missing field, a wrong type, a repeated key or text after the
  // value makes the whole metadata unreadable, with no default filled in.
  const Case cases[] = {
      {R"({"version":"0.5.0","mandatory":true})", true, "0.5.0", true},
      {R"( { "mandatory" : false , "extra": [1,2], "version" : "0.6.0" } )", true, "0.6.0", false},
      {R"(["0.7.0", true])", true, "0.7.0", true},
      {R"({"version":"0.5.0"})", false, "", false},
      {R"({"version":"0.5.0","mandatory":"true"})", false, "", false},
      {R"({"version":"0.5.0","mandatory":true,"version":"0.9.0"})", false, "", false},
      {R"({"version":"0.5.0","mandatory":true} x)", false, "", false},
      {R"(["0.7.0"])", false, "", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    auto meta = parse_cached_meta(c.text);
    ASSERT_EQ(meta.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(meta->version, c.version);
      EXPECT_EQ(meta->mandatory, c.mandatory);
    }
  }
}

TEST(UpdaterRulesTest, CacheFilesRoundTripPrivately) {
  tessaro::test_support::ScratchDir scratch;
  const fs::path root = scratch.path();
  auto dir = update_cache_dir(root);
  EXPECT_FALSE(read_cached_meta(dir).has_value());
  auto download = begin_package_download(dir);
  ASSERT_TRUE(download.ok());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  std::ofstream(download.value(), std::ios::binary) << "\x01\x02\x03";
  EXPECT_FALSE(cached_package(dir).has_value()) << "a download is not the cached package until committed";
  ASSERT_TRUE(commit_update_cache(dir, download.value(), {"0.5.0", true}).ok());
  EXPECT_EQ(cached_package(dir), dir / "package.bin");
  EXPECT_FALSE(fs::exists(download.value()));
  EXPECT_EQ(tessaro::test_support::read_file(dir / "package.bin"), "\x01\x02\x03");
  EXPECT_EQ(tessaro::test_support::read_file(dir / "meta.json"), R"({"version":"0.5.0","mandatory":true})");
  // Truncating leaves the file in place with size 0, so the next line tests the size rule and not
  // the absence of the file.
  std::ofstream(dir / "package.bin", std::ios::trunc).close();
  EXPECT_FALSE(cached_package(dir).has_value()) << "an empty package reads as none";
  clear_update_cache(dir);
  EXPECT_FALSE(fs::exists(dir));
  // The capture opens after the first removal, so the one warning belongs to the second call,
  // which finds no folder.
  tessaro::log::Capture capture;
  clear_update_cache(dir);
  EXPECT_EQ(capture.matching("tessaro_desktop::updater", "清理更新包缓存失败").size(), 1u);
}

TEST(UpdaterRulesTest, CommittingANewPackageNeverPairsItWithTheOldMetadata) {
  tessaro::test_support::ScratchDir scratch;
  auto dir = update_cache_dir(scratch.path());
  auto download = begin_package_download(dir).release_value();
  std::ofstream(download, std::ios::binary) << "A";
  ASSERT_TRUE(commit_update_cache(dir, download, {"0.5.0", false}).ok());
  // The next commit cannot rename (the download is missing): the old package stays, without metadata, so
  // nothing restores it under the new version's name nor under its own.
  auto failed = commit_update_cache(dir, dir / "package.bin.part", {"0.6.0", false});
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(read_cached_meta(dir).has_value());
  EXPECT_EQ(tessaro::test_support::read_file(dir / "package.bin"), "A");
}

TEST(UpdaterRulesTest, PackageRulesTable) {
  const std::string elf = tessaro::test_support::read_file("/bin/true");
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // Overwrites bytes of a copy in place, so the length and the rest of the file stay those of the
  // real executable and only the patched field can cause the refusal.
  auto patched = [&](std::size_t offset, std::string_view with) {
    auto copy = elf;
    copy.replace(offset, with.size(), with);
    return copy;
  };
  struct ElfCase {
    const char* name;
    std::string file;
    const char* why;  // null: accepted
  };
  // Offsets 16 and 18 are the two-byte file type and machine fields of an ELF header, stored low
  // byte first: b7 00 is 0x00b7, or 183. Those strings carry an explicit length of 2, since a
  // plain literal would end at the zero byte. The script has 18 bytes, fewer than the 64 of a
  // header, while 100 letters get as far as the magic check.
  const ElfCase elf_cases[] = {
      {"this machine's executable", elf, nullptr},
      {"with bytes after it", elf + "tag", nullptr},
      {"a script", "#!/bin/sh\necho hi\n", "shorter than an ELF header"},
      {"text as long as a header", std::string(100, 'x'), "no ELF magic"},
      {"32-bit", patched(EI_CLASS, "\x01"), "not 64-bit"},
      {"big-endian", patched(EI_DATA, "\x02"), "not little-endian"},
      {"a relocatable object", patched(16, std::string("\x01\x00", 2)), "not an executable file type"},
      {"for ARM64", patched(18, std::string("\xb7\x00", 2)), "machine type 183"},
      {"cut inside its code", elf.substr(0, 2000), "a loadable segment lies past the end: truncated"},
  };
  for (const auto& c : elf_cases) {
    auto checked = check_executable(bytes(c.file));
    ASSERT_EQ(checked.ok(), c.why == nullptr) << c.name;
    if (!c.why) continue;
    EXPECT_EQ(checked.error().text(),
              std::string("package refused although its signature verifies: not an ELF executable for x86-64 (") +
                  c.why + ")")
        << c.name;
    // The classifier finds the word signature in the refusal's own wording, so rewording that
    // message could change what the user reads.
    EXPECT_EQ(classify_update_error(checked.error().text()), "更新包校验失败") << c.name;
  }

  struct UrlCase {
    const char* url;
    bool allow_loopback_http;
    bool ok;
  };
  // Plain http passes only with the flag set and a loopback host. 127.example.com starts like a
  // loopback address but is a name that may resolve anywhere, so a test of the prefix alone would
  // not do.
  const UrlCase url_cases[] = {
      {"https://updates.example.com/tessaro-desktop", false, true},
      {"http://updates.example.com/tessaro-desktop", true, false},
      {"http://127.0.0.1:8080/pkg", false, false},
      {"http://127.0.0.1:8080/pkg", true, true},
      {"http://localhost/pkg", true, true},
      {"http://[::1]:9/pkg", true, true},
      {"http://127.example.com/pkg", true, false},
      {"ftp://updates.example.com/pkg", true, false},
      {"file:///usr/bin/tessaro-desktop", true, false},
      {"not a url", true, false},
  };
  for (const auto& c : url_cases) EXPECT_EQ(check_package_url(c.url, c.allow_loopback_http).ok(), c.ok) << c.url;

  EXPECT_EQ(release_comment("0.5.0", "linux-x86_64"), "tessaro 0.5.0 linux-x86_64");
  EXPECT_TRUE(check_release_comment("tessaro 0.5.0 linux-x86_64", "0.5.0", "linux-x86_64").ok());
  for (const char* comment : {"tessaro 0.3.0 linux-x86_64", "tessaro 0.5.0 darwin-x86_64", "tessaro 0.5.0",
                              "tessaro 0.5.0 linux-x86_64 ", "timestamp:1765843200\tfile:tessaro-desktop"}) {
    auto checked = check_release_comment(comment, "0.5.0", "linux-x86_64");
    ASSERT_FALSE(checked.ok()) << comment;
    EXPECT_EQ(classify_update_error(checked.error().text()), "更新包校验失败") << comment;
  }
}

TEST(UpdaterRulesTest, FailureCountTable) {
  tessaro::test_support::ScratchDir scratch;
  const fs::path root = scratch.path();
  auto index = LocalIndex::open(root / "tessaro.db").release_value();
  struct Case {
    const char* stored;
    const char* version;
    std::uint32_t count;
  };
  // The stored text is a version, a colon and a count, and anything unreadable counts as 0. The
  // version must match in full, so 0.5 does not match 0.5.0. 4294967295 is the largest 32-bit
  // value; one more yields 0 and does not wrap or clamp.
  const Case cases[] = {
      {"0.5.0:7", "0.5.0", 7},
      {"0.5.0:7", "0.5", 0},
      {"0.5.0:+3", "0.5.0", 3},
      {"0.5.0:3 ", "0.5.0", 0},
      {"0.5.0:", "0.5.0", 0},
      {"0.5.0:-1", "0.5.0", 0},
      {"0.5.0", "0.5.0", 0},
      {"0.5.0:4294967295", "0.5.0", 4294967295u},
      {"0.5.0:4294967296", "0.5.0", 0},
      {"", "0.5.0", 0},
      {"0.5.0:+", "0.5.0", 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(index->set_meta("update_failures", c.stored).ok());
    EXPECT_EQ(read_failure_count(*index, c.version), c.count) << c.stored << " / " << c.version;
  }
  ASSERT_TRUE(index->set_meta("update_failures", "0.5.0:0").ok());
  ASSERT_TRUE(
      index->with_connection([](db::Connection& c) { return c.exec("UPDATE app_meta SET updated_at = 1"); }).ok());
  // Neither call changes the stored text: 0.5.0 already stands at 0, and 0.6.0 is not the version
  // being counted.
  reset_failure_count(*index, "0.5.0");
  reset_failure_count(*index, "0.6.0");
  EXPECT_EQ(index->get_meta("update_failures").value(), "0.5.0:0");
  // There is one slot for all versions. Counting 0.6.0 starts at 1 and overwrites the entry of
  // 0.5.0, whose failures are then forgotten.
  EXPECT_EQ(increment_failure_count(*index, "0.6.0"), 1u);
  EXPECT_EQ(increment_failure_count(*index, "0.6.0"), 2u);
  EXPECT_EQ(index->get_meta("update_failures").value(), "0.6.0:2");
  reset_failure_count(*index, "0.6.0");
  EXPECT_EQ(index->get_meta("update_failures").value(), "0.6.0:0");
}

// Each number is compared as a number, not as text: 0.10.0 beats 0.9.0 and rc.10 beats rc.9,
// although the character 1 sorts before 9.
TEST(UpdaterRulesTest, VersionNewerTable) {
  struct Case {
    const char* candidate;
    const char* running;
    bool newer;
  };
  // The start-up restore compares as the check does: semantic-version precedence.
  const Case cases[] = {
      {"0.5.0", "0.4.0", true},
      {"0.4.1", "0.4.0", true},
      {"0.4.0", "0.4.0", false},
      {"0.3.9", "0.4.0", false},
      {"0.10.0", "0.9.0", true},
      // A pre-release comes before its release, and after the release before it.
      {"0.4.0-rc.1", "0.4.0", false},
      {"0.4.1-rc.1", "0.4.0", true},
      {"0.4.0", "0.4.0-rc.1", true},
      {"0.4.0-rc.2", "0.4.0-rc.1", true},
      {"0.4.0-rc.10", "0.4.0-rc.9", true},
      {"0.4.0-beta.2", "0.4.0-rc.1", false},
      // Build metadata does not count.
      {"0.4.0+build.7", "0.4.0", false},
      // A text that is no version is never newer.
      {"0.4.0.1", "0.4.0", false},
      {"0.5", "0.4.0", false},
      {"+1.0.0", "0.9.0", false},
      {"0.4.x", "0.4.0", false},
      {"", "0.4.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_version(c.candidate, c.running), c.newer) << c.candidate << " vs " << c.running;
}

TEST(UpdaterRulesTest, ReportBodyKeyOrder) {
  // Fields left unset here, the error and the previous version, must appear as null and not be
  // dropped. The platform is not set either, yet appears in the body. Comparing the dumped text
  // also fixes the alphabetical key order.
  UpdateReport launch{.device_id = "d",
                      .edition = "cn",
                      .install_method = "fresh",
                      .ok = true,
                      .stage = "launch",
                      .target_version = "0.4.0"};
  EXPECT_EQ(report_body(launch),
            R"({"deviceId":"d","edition":"cn","error":null,"fromVersion":null,"installMethod":"fresh","ok":true,)"
            R"("platform":"linux-x86_64","stage":"launch","targetVersion":"0.4.0"})");
}
