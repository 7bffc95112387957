/*
 * Drives the download engine, and later the commands above it, against loopback servers scripted
 * for each case, then compares the returned text, the requests received and the names and bytes
 * left in the folder. The helper download blocks on one transfer; calling it twice on one
 * destination plays a cut and its resume, with the partial file and its record carrying the state
 * between the calls. Cases about kills, locks and leftovers start download_once as a separate
 * process, and two tests read its system calls from strace. The command tests share one registry
 * between a running download and the call that cancels it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/transfer_commands.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "state/app_state.hpp"
#include "static_file.hpp"
#include "transfer/download.hpp"
#include "transfer/partial_file.hpp"
#include "transfer/registry.hpp"

namespace fs = std::filesystem;
namespace rt = tessaro::rt;
using namespace std::chrono_literals;
using tessaro::operator||;
using tessaro::operator&&;
using namespace tessaro::test;
using namespace tessaro::test_support;
using tessaro::AppState;
using tessaro::error_text;
using tessaro::transfer::DownloadProgress;
using tessaro::transfer::TransferRegistry;

namespace {

std::shared_ptr<tessaro::net::HttpClient> shared_client() {
  // Made on first use and kept for the whole test process, so downloads on several threads use the
  // same client.
  static auto client = tessaro::net::HttpClient::create({.connect_timeout = 15s}).release_value();
  return client;
}

// The callback keeps a pointer to this object, so it must outlive the download. The mutex guards
// the vector while reports arrive; the tests read seen without it only after download has
// returned.
struct Reports {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  tessaro::transfer::ProgressCallback callback() {
    return [this](std::uint64_t d, std::optional<std::uint64_t> t) {
      std::lock_guard lock(mutex);
      seen.emplace_back(d, t);
    };
  }
};

// Runs the engine with a fresh registry key; "ok" or the rejection text.
std::string download(const std::string& url, const fs::path& dest, Reports* reports = nullptr) {
  // A registry of its own means that nobody can cancel this transfer and that the fixed key "d"
  // never meets another one, even when several threads call download at once.
  TransferRegistry registry;
  return rt::block_on([&]() -> rt::Task<std::string> {
    auto cancel = co_await registry.subscribe("d");
    auto result = co_await tessaro::transfer::download_to_file(
        *shared_client(), url, dest.string(), std::move(cancel),
        reports ? reports->callback() : tessaro::transfer::ProgressCallback(tessaro::transfer::ignore_progress));
    co_return result.ok() ? "ok" : error_text(result.error());
  }());
}

// The suffix is added to the whole name and replaces no extension: "r.bin" gives "r.bin.part".
fs::path part_of(const fs::path& dest) { return dest.string() + ".part"; }

}  // namespace

TEST(DownloadTest, FreshDownloadWritesTheDestinationAndReportsFromZeroToTotal) {
  ScratchDir tmp;
  // 3145745 bytes: the odd 17 at the end make the last piece a short one for any power-of-two
  // buffer above 1 byte.
  const auto content = pattern_bytes(3 * 1024 * 1024 + 17);
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content}); });
  Reports reports;
  EXPECT_EQ(download(server.url("/f"), tmp / "f.bin", &reports), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "f.bin"), content));
  EXPECT_FALSE(fs::exists(part_of(tmp / "f.bin")));
  ASSERT_FALSE(reports.seen.empty());
  // The first report comes before any body byte and already knows the total from the answer's
  // head.
  EXPECT_EQ(reports.seen.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(content.size())));
  EXPECT_EQ(reports.seen.back(),
            std::make_pair(std::uint64_t(content.size()), std::optional<std::uint64_t>(content.size())));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("range"));
}

TEST(DownloadTest, ResumesFromThePartialLength) {
  ScratchDir tmp;
  const auto content = pattern_bytes(1000);
  int calls = 0;
  LoopbackPeer server([&](Exchange& ex) {
    StaticFile file{.content = content};
    // Only the first answer breaks off, after 400 of 1000 bytes. The second call must then ask for
    // the other 600 and not for the whole object.
    if (calls++ == 0) file.cut_after = 400;
    serve_static(ex, file);
  });
  EXPECT_EQ(download(server.url("/r"), tmp / "r.bin"), "网络请求失败，请稍后重试");
  EXPECT_EQ(fs::file_size(part_of(tmp / "r.bin")), 400u);
  Reports reports;
  EXPECT_EQ(download(server.url("/r"), tmp / "r.bin", &reports), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "r.bin"), content));
  EXPECT_EQ(server.requests().at(1).header("range"), "bytes=400-");
  // The validator comes from the first answer. It makes the server send the whole object instead
  // of a range if the object has changed since.
  EXPECT_EQ(server.requests().at(1).header("if-range"), "\"v1\"");
  // A resumed download starts its reports at the bytes already on disk, so a progress display does
  // not fall back to zero.
  EXPECT_EQ(reports.seen.front(), std::make_pair(std::uint64_t{400}, std::optional<std::uint64_t>(1000)));
  EXPECT_EQ(reports.seen.back(), std::make_pair(std::uint64_t{1000}, std::optional<std::uint64_t>(1000)));
  EXPECT_FALSE(fs::exists(part_of(tmp / "r.bin")));
  EXPECT_EQ(fs::directory_iterator(tmp.path())->path().filename(), "r.bin") << "nothing but the file is left";
}

TEST(DownloadTest, CutAtHalfThenResumedGivesAnIdenticalFile) {
  ScratchDir tmp;
  const auto content = pattern_bytes(8 * 1024 * 1024, 7);
  int calls = 0;
  LoopbackPeer server([&](Exchange& ex) {
    StaticFile file{.content = content};
    // Half of 8 MiB is 4194304 bytes, so the second request is expected to say "bytes=4194304-".
    if (calls++ == 0) file.cut_after = content.size() / 2;
    serve_static(ex, file);
  });
  EXPECT_EQ(download(server.url("/big"), tmp / "big.bin"), "网络请求失败，请稍后重试");
  // The destination name appears only with a complete file; until then the bytes live under the
  // partial name.
  EXPECT_FALSE(fs::exists(tmp / "big.bin"));
  const auto kept = fs::file_size(part_of(tmp / "big.bin"));
  EXPECT_EQ(kept, content.size() / 2);  // everything received is on disk for the resume

  EXPECT_EQ(download(server.url("/big"), tmp / "big.bin"), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "big.bin"), content));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(kept) + "-");
}

TEST(DownloadTest, A416ToARangedRequestRestartsOnceWithoutRangeThenFails) {
  ScratchDir tmp;
  // The shorter object has another seed, so its bytes are no prefix of the longer one. Old bytes
  // that survived the restart would show in the comparison.
  const auto longer = pattern_bytes(1000), shorter = pattern_bytes(500, 2);
  // A partial file of 800 bytes of an object that has since shrunk under the same ETag: 416, then the
  // whole object without Range.
  int calls = 0;
  LoopbackPeer shrinking([&](Exchange& ex) {
    if (calls++ == 0) return serve_static(ex, {.content = longer, .cut_after = 800});
    serve_static(ex, {.content = shorter});
  });
  EXPECT_EQ(download(shrinking.url("/a"), tmp / "a"), "网络请求失败，请稍后重试");
  EXPECT_EQ(download(shrinking.url("/a"), tmp / "a"), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "a"), shorter));
  auto requests = shrinking.requests();
  // Two calls but three requests: the cut one, then a range from 800 of a 500-byte object (416),
  // then the repeat without Range inside the same call.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("range"), "bytes=800-");
  EXPECT_FALSE(requests[2].header("range"));

  // A server that answers 416 to everything after the cut: one restart, then the status.
  int always_calls = 0;
  LoopbackPeer always([&](Exchange& ex) {
    if (always_calls++ == 0) return serve_static(ex, {.content = longer, .cut_after = 300});
    ex.respond(416, {}, "");
  });
  EXPECT_EQ(download(always.url("/b"), tmp / "b"), "网络请求失败，请稍后重试");
  EXPECT_EQ(download(always.url("/b"), tmp / "b"), "服务端返回错误 416：下载失败");
  // One request for the cut and two for the second call. A fourth would mean that the engine keeps
  // repeating after a 416 to a request without Range.
  EXPECT_EQ(always.requests().size(), 3u);
  // The restart gives up the 300 bytes kept before, so after the second 416 there is neither a
  // partial file nor a destination.
  EXPECT_FALSE(fs::exists(part_of(tmp / "b")));
  EXPECT_FALSE(fs::exists(tmp / "b"));
}

TEST(DownloadTest, StatusesAndTheirCodes) {
  struct Case {
    int status;
    const char* text;
  };
  // 401, 403 and 410 share one code, which tells the caller to get a fresh address. Other statuses
  // are reported with their number.
  const Case cases[] = {
      {401, "DOWNLOAD_URL_EXPIRED"},         {403, "DOWNLOAD_URL_EXPIRED"},         {410, "DOWNLOAD_URL_EXPIRED"},
      {404, "服务端返回错误 404：下载失败"}, {500, "服务端返回错误 500：下载失败"},
  };
  for (const auto& c : cases) {
    ScratchDir tmp;
    write_file(part_of(tmp / "x"), "kept");
    LoopbackPeer server([&](Exchange& ex) { ex.respond(c.status, {}, "<Error/>"); });
    EXPECT_EQ(download(server.url("/x"), tmp / "x"), c.text);
    // The partial file stays for a resume with a fresh address.
    EXPECT_EQ(read_file(part_of(tmp / "x")), "kept") << c.status;
    EXPECT_FALSE(fs::exists(tmp / "x"));
  }
}

TEST(DownloadTest, FileErrors) {
  ScratchDir tmp;
  LoopbackPeer server([&](Exchange& ex) {
    if (ex.request().target == "/partial") {
      // The range covers the whole three-byte object, yet it is refused: the request had no Range,
      // so there is nothing that a 206 could continue.
      ex.respond(206, {{"Content-Range", "bytes 0-2/3"}}, "abc");
    } else {
      serve_static(ex, {.content = "abc"});
    }
  });
  // A destination in a folder that does not exist.
  EXPECT_EQ(download(server.url("/f"), tmp / "missing/f"), "文件读写失败");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
  // A 206 without a partial file to continue.
  EXPECT_EQ(download(server.url("/partial"), tmp / "p"), "文件读写失败");
  EXPECT_FALSE(fs::exists(tmp / "p"));
}

TEST(DownloadTest, UnknownLengthReportsNoTotal) {
  // Chunked framing: the length is unknown in advance, but the body's end is not.
  ScratchDir tmp;
  const auto content = pattern_bytes(300000);
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content, .chunked = true}); });
  Reports reports;
  EXPECT_EQ(download(server.url("/u"), tmp / "u"), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "u"), content));
  // A second name, so this is again a fresh download, now with its reports recorded.
  EXPECT_EQ(download(server.url("/u"), tmp / "u2", &reports), "ok");
  for (const auto& [downloaded, total] : reports.seen) EXPECT_FALSE(total.has_value());
  EXPECT_EQ(reports.seen.front().first, 0u);
}

// ---- servers that answer wrongly, over TLS ----

namespace {

PeerOptions over_tls(const ServerCertificate& certificate) { return {.tls = certificate}; }

// The record sits beside the partial file: "x" has "x.part" and "x.part.meta".
std::string part_record_of(const fs::path& dest) { return part_of(dest).string() + ".meta"; }

// Either the exact object in place, or an error with no destination and at most a prefix of the object
// (the one the record names) as the partial file.
void expect_exact_or_nothing(const std::string& text, const fs::path& dest, const std::string& object) {
  if (text == "ok") {
    EXPECT_TRUE(same_bytes(read_file(dest), object));
    EXPECT_FALSE(fs::exists(part_of(dest)));
    EXPECT_FALSE(fs::exists(part_record_of(dest)));
    return;
  }
  EXPECT_FALSE(fs::exists(dest)) << "a failed download must leave no destination";
  if (fs::exists(part_of(dest))) {
    auto partial = read_file(part_of(dest));
    EXPECT_LE(partial.size(), object.size());
    // Only a prefix can be resumed correctly. When the partial file is longer than the object,
    // substr stops at the object's end and the comparison fails instead of throwing.
    EXPECT_TRUE(same_bytes(partial, std::string_view(object).substr(0, partial.size())))
        << "the partial file is no prefix";
  }
}

}  // namespace

TEST(LyingServerTest, EachAnswerEndsWithTheExactObjectOrAnErrorAndNoWrongFile) {
  auto certificate = trusted_loopback_certificate();
  if (!certificate) GTEST_SKIP() << "needs a development build and the development CA's key";
  const auto object = pattern_bytes(100000, 3);
  // The same length as the first object but other bytes, so a mix of the two cannot be told by its
  // size and only the byte comparison finds it.
  const auto replaced = pattern_bytes(100000, 4);
  // The raw answers below spell this number out ("bytes 30000-99999/100000"), so both must change
  // together.
  constexpr std::uint64_t kCut = 30000;
  using Answer = std::function<void(Exchange&)>;
  // A server that mishandles ranges: the fault for ranged requests, the honest object for the others.
  auto on_ranged = [&object](StaticFile faulty) -> Answer {
    // The fault is copied into the handler, but the object is held by reference and has to outlive
    // the server. A request without Range gets the honest object, so an engine that drops a bad
    // range and starts again can still end with "ok".
    return [&object, faulty](Exchange& ex) {
      if (ex.request().header("range")) serve_static(ex, faulty);
      else serve_static(ex, {.content = object});
    };
  };
  auto raw = [](std::string bytes) -> Answer {
    // Writes head and body exactly as given, which lets the declared lengths disagree with the
    // bytes. The connection closes afterwards, so the client sees the end of the data instead of
    // waiting for more.
    return [bytes](Exchange& ex) {
      ex.close_after();
      ex.write(bytes);
    };
  };
  struct Row {
    const char* name;
    bool resume;  // true: a first answer cut after kCut bytes left a partial file with its record
    Answer answer;
    const std::string* result;  // the object expected in place, or none for an error
    const char* text;
  };
  // Wrong range answers are expected to be recovered from by "ok"; bodies that break off are
  // errors. 18446744073709551615 is the largest 64-bit value: adding the 30000 bytes on disk would
  // wrap to 29999, so an unchecked sum looks small. The 206 without a length delivers 5000 of
  // 70000 bytes and ends cleanly, so only its Content-Range shows that it is short. The 500 bytes
  // after a complete 200 lie beyond its Content-Length and do not belong to the body.
  const Row rows[] = {
      {"honest resume", true, on_ranged({.content = object}), &object, "ok"},
      {"short 206", true, on_ranged({.content = object, .range_length = 10000}), &object, "ok"},
      {"206 with a wrong start", true, on_ranged({.content = object, .range_shift = 1000}), &object, "ok"},
      {"206 without Content-Range", true, on_ranged({.content = object, .omit_content_range = true}), &object, "ok"},
      {"200 to a ranged request", true, on_ranged({.content = object, .ignore_range = true}), &object, "ok"},
      {"416 to a ranged request", true,
       [&](Exchange& ex) {
         if (ex.request().header("range")) ex.respond(416, {{"Content-Range", "bytes */100000"}}, "");
         else serve_static(ex, {.content = object});
       },
       &object, "ok"},
      {"cut mid-body", true, on_ranged({.content = object, .cut_after = 10000}), nullptr, "网络请求失败，请稍后重试"},
      {"cut mid-body, fresh", false, [&](Exchange& ex) { serve_static(ex, {.content = object, .cut_after = 10000}); },
       nullptr, "网络请求失败，请稍后重试"},
      {"impossible Content-Length, fresh", false,
       raw("HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\nConnection: close\r\n\r\n0123456789"), nullptr,
       "网络请求失败，请稍后重试"},
      {"Content-Length past 2^64, fresh", false,
       raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\nConnection: close\r\n\r\n0123456789"), nullptr,
       "网络请求失败，请稍后重试"},
      {"impossible Content-Length on resume", true,
       raw("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 30000-99999/100000\r\nContent-Length: "
           "18446744073709551615\r\nConnection: close\r\n\r\n0123456789"),
       nullptr, "网络请求失败，请稍后重试"},
      {"206 longer than its range", true,
       on_ranged({.content = object, .declare_length = false, .trailing_bytes = std::string(500, 'x')}), nullptr,
       "服务端返回错误 206：下载失败"},
      {"206 ending before its range, no length", true,
       raw("HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 30000-99999/100000\r\nConnection: "
           "close\r\n\r\n" +
           object.substr(30000, 5000)),
       nullptr, "网络请求失败，请稍后重试"},
      {"200 longer than its Content-Length", false,
       [&](Exchange& ex) { serve_static(ex, {.content = object, .trailing_bytes = std::string(500, 'x')}); }, &object,
       "ok"},
      {"object replaced, If-Range honoured", true,
       [&](Exchange& ex) { serve_static(ex, {.content = replaced, .etag = "\"v2\""}); }, &replaced, "ok"},
      {"object replaced, If-Range ignored", true,
       [&](Exchange& ex) { serve_static(ex, {.content = replaced, .etag = "\"v2\"", .honor_if_range = false}); },
       &replaced, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp;
    const auto dest = tmp / "object.bin";
    int calls = 0;
    LoopbackPeer server(
        [&](Exchange& ex) {
          // For a row without resume the condition stops at its first half, so calls stays 0 and
          // every request gets the row's own answer.
          if (row.resume && calls++ == 0) return serve_static(ex, {.content = object, .cut_after = kCut});
          row.answer(ex);
        },
        over_tls(*certificate));
    if (row.resume) {
      ASSERT_EQ(download(server.url("/o"), dest), "网络请求失败，请稍后重试");
      // An ASSERT, because the rest of the row means nothing unless exactly the cut bytes are on
      // disk.
      ASSERT_EQ(fs::file_size(part_of(dest)), kCut);
    }
    auto text = download(server.url("/o"), dest);
    EXPECT_EQ(text, row.text);
    // Error rows name no result, and are then compared with the first object: whatever partial
    // file remains has to be a prefix of that one.
    expect_exact_or_nothing(text, dest, row.result ? *row.result : object);
    if (row.resume) {
      auto requests = server.requests();
      ASSERT_GE(requests.size(), 2u);
      // Index 0 is the cut download and index 1 the resume. Requests after that may be restarts,
      // so they are not compared.
      EXPECT_EQ(requests[1].header("range"), "bytes=30000-");
      EXPECT_EQ(requests[1].header("if-range"), "\"v1\"");
    }
    // Whatever happened, the destination is free again for the next download.
    LoopbackPeer honest([&](Exchange& ex) { serve_static(ex, {.content = replaced, .etag = "\"v2\""}); },
                        over_tls(*certificate));
    // This server has the other object under the validator "v2". If bytes of the first object were
    // kept and wrongly continued, the file would be a mix and the comparison below would fail.
    EXPECT_EQ(download(honest.url("/o"), dest), "ok");
    EXPECT_TRUE(same_bytes(read_file(dest), replaced));
  }
}

// ---- servers and disks that misbehave: the exact object or an error, and nothing else touched ----

namespace {

// A file that is not the program's: its bytes and its inode, to show afterwards that it was not touched.
struct Untouched {
  fs::path path;
  std::string bytes;
  // Equal bytes alone would not show that the file was deleted and written anew, or replaced by a
  // copy. A rename over it changes the inode.
  ino_t inode = 0;
};

Untouched put_foreign(const fs::path& path, std::string bytes) {
  write_file(path, bytes);
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {path, std::move(bytes), st.st_ino};
}

// Lists one level, hidden names included, which matters because the temporaries start with a dot.
// A set makes the comparison independent of the order in which the system lists the folder.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A name of `count` CJK characters of three bytes each.
std::string cjk_name(int count) {
  std::string name;
  // Linux limits a file name to 255 bytes, not characters. With 81 characters the name has 243
  // bytes and ".part.meta" still fits (253). With 83 it has 249: ".part" fits (254) but the record
  // does not (259). With 85 it fills the limit, and even ".part" is too much (260).
  for (int i = 0; i < count; ++i) name += "\xE6\x96\x87";  // 文
  return name;
}

}  // namespace

TEST(MisbehavingTest, EachRowEndsWithTheExactObjectOrAnErrorAndTouchesNothingElse) {
  auto certificate = trusted_loopback_certificate();
  if (!certificate) GTEST_SKIP() << "needs a development build and the development CA's key";
  const auto object = pattern_bytes(100000, 3);
  const auto replaced = pattern_bytes(100000, 4);
  constexpr std::uint64_t kCut = 30000;
  using Answer = std::function<void(Exchange&, int call)>;
  auto raw = [](std::string bytes) {
    return [bytes](Exchange& ex) {
      ex.close_after();
      ex.write(bytes);
    };
  };
  // First call cut after kCut bytes, later calls the `then` answer.
  auto cut_then = [&](StaticFile first, std::function<void(Exchange&)> then) -> Answer {
    first.cut_after = kCut;
    return [first, then](Exchange& ex, int call) {
      if (call == 0) serve_static(ex, first);
      else then(ex);
    };
  };
  auto honest = [&](Exchange& ex, int) { serve_static(ex, {.content = object}); };
  const std::string cut = "网络请求失败，请稍后重试";
  using Requests = std::vector<ReceivedRequest>;
  struct Row {
    const char* name;
    std::string dest_name;
    // Files of others put in place before the first call (names relative to the folder).
    std::vector<std::pair<std::string, std::string>> foreign;
    // The number passed in counts requests, not downloads, so a restart within one download raises
    // it as well.
    Answer answer;
    // One download to the same destination is run for each entry: {cut, "ok"} means a broken one
    // followed by a complete one.
    std::vector<std::string> texts;  // what each call ends with
    const std::string* result;       // the object in place at the end, or none
    std::function<void(const Requests&)> check_requests = nullptr;
    // Files of the program's own allowed to stay at the end (a partial file kept for a resume).
    std::set<std::string> own_left = {};
  };
  // The first request is not looked at. Any later one, whether from the next call or from a
  // restart, must ask for the whole object without a condition.
  auto no_range_after_first = [](const Requests& requests) {
    for (std::size_t i = 1; i < requests.size(); ++i) {
      EXPECT_FALSE(requests[i].header("range")) << "request " << i;
      EXPECT_FALSE(requests[i].header("if-range")) << "request " << i;
    }
  };
  auto resumed_at_cut = [](const Requests& requests) {
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("range"), "bytes=30000-");
  };
  const std::string dest = "object.bin";
  // Everything in this record matches what the server offers, and the partial file beside it is a
  // true prefix. Only the tie to a particular file is absent, and that must be enough to start
  // from the beginning.
  const std::string unbound_record = R"({"etag":"\"v1\"","lastModified":null,"total":100000})";
  // The two rows with a changed object answer 206 although If-Range no longer matches. A weak
  // ETag, or none, cannot confirm that the rest belongs to the bytes recorded under "v1", so the
  // expected end is the replaced object in full.
  const Row rows[] = {
      {"a foreign .part: downloaded beside it",
       dest,
       {{dest + ".part", "a browser's download"}},
       honest,
       {"ok"},
       &object,
       no_range_after_first},
      {"a foreign .part, download cut: nothing of ours stays",
       dest,
       {{dest + ".part", "the user's own file"}},
       cut_then({.content = object}, [&](Exchange& ex) { serve_static(ex, {.content = object}); }),
       {cut, "ok"},
       &object,
       no_range_after_first},
      {"an older version's partial with its record (naming no file)",
       dest,
       {{dest + ".part", object.substr(0, kCut)}, {dest + ".part.meta", unbound_record}},
       honest,
       {"ok"},
       &object,
       [](const Requests& requests) { EXPECT_FALSE(requests[0].header("range")); }},
      {"a record that does not parse",
       dest,
       {{dest + ".part", object.substr(0, kCut)}, {dest + ".part.meta", "{\"etag\": 7}"}},
       honest,
       {"ok"},
       &object,
       no_range_after_first},
      {"a foreign .part.meta beside a new partial: no record, no resume",
       dest,
       {{dest + ".part.meta", "not ours"}},
       cut_then({.content = object}, [&](Exchange& ex) { serve_static(ex, {.content = object}); }),
       {cut, "ok"},
       &object,
       no_range_after_first},
      {"a close-framed body cut cleanly",
       dest,
       {},
       [&](Exchange& ex, int) {
         // With neither a Content-Length nor chunked framing, the close is the only end mark, and
         // a clean cut looks just like a complete body. That is why the row after this one expects
         // the same error although all bytes arrive.
         raw("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + object.substr(0, kCut))(ex);
       },
       {cut},
       nullptr},
      {"a close-framed body, whole",
       dest,
       {},
       [&](Exchange& ex, int) { raw("HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + object)(ex); },
       {cut},
       nullptr},
      {"a close-framed answer on resume keeps the partial",
       dest,
       {},
       cut_then(
           {.content = object},
           [&](Exchange& ex) { serve_static(ex, {.content = object, .ignore_range = true, .declare_length = false}); }),
       {cut, cut},
       nullptr,
       resumed_at_cut,
       {dest + ".part", dest + ".part.meta"}},
      {"a 206 with a weak ETag after the object changed",
       dest,
       {},
       cut_then(
           {.content = object},
           [&](Exchange& ex) { serve_static(ex, {.content = replaced, .etag = "W/\"v2\"", .honor_if_range = false}); }),
       {cut, "ok"},
       &replaced,
       resumed_at_cut},
      {"a 206 without an ETag after the object changed",
       dest,
       {},
       cut_then({.content = object},
                [&](Exchange& ex) { serve_static(ex, {.content = replaced, .etag = "", .honor_if_range = false}); }),
       {cut, "ok"},
       &replaced,
       resumed_at_cut},
      {"an ETag with a control character is never recorded",
       dest,
       {},
       cut_then({.content = object, .etag = "\"v\x01\""},
                [&](Exchange& ex) { serve_static(ex, {.content = object, .etag = "\"v\x01\""}); }),
       {cut, "ok"},
       &object,
       no_range_after_first},
      {"a 243-byte name resumes",
       cjk_name(81),
       {},
       cut_then({.content = object}, [&](Exchange& ex) { serve_static(ex, {.content = object}); }),
       {cut, "ok"},
       &object,
       resumed_at_cut},
      {"a 249-byte name: no room for a record, no resume",
       cjk_name(83),
       {},
       cut_then({.content = object}, [&](Exchange& ex) { serve_static(ex, {.content = object}); }),
       {cut, "ok"},
       &object,
       no_range_after_first},
      {"a 255-byte name: the partial file gets a short name",
       cjk_name(85),
       {},
       cut_then({.content = object}, [&](Exchange& ex) { serve_static(ex, {.content = object}); }),
       {cut, "ok"},
       &object,
       no_range_after_first},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp;
    const auto target = tmp / row.dest_name;
    std::vector<Untouched> foreign;
    // Put in place before the first download, with the inode noted at that time for the comparison
    // at the end.
    for (const auto& [name, bytes] : row.foreign) foreign.push_back(put_foreign(tmp / name, bytes));
    int calls = 0;
    // The handler counts for the whole row, so the second download to the same destination goes on
    // with the numbers of the first.
    LoopbackPeer server([&](Exchange& ex) { row.answer(ex, calls++); }, over_tls(*certificate));
    for (const auto& expected : row.texts) EXPECT_EQ(download(server.url("/o"), target), expected);
    if (row.result) EXPECT_TRUE(same_bytes(read_file(target), *row.result));
    else EXPECT_FALSE(fs::exists(target)) << "a failed download must leave no destination";
    for (const auto& file : foreign) {
      struct stat st {};
      ASSERT_EQ(::stat(file.path.c_str(), &st), 0) << file.path;
      EXPECT_EQ(st.st_ino, file.inode) << file.path;
      EXPECT_EQ(read_file(file.path), file.bytes) << file.path;
    }
    // The folder must hold exactly these names. A leftover temporary fails the row, and so does a
    // foreign file or a kept partial that has vanished.
    std::set<std::string> allowed = row.own_left;
    if (row.result) allowed.insert(row.dest_name);
    for (const auto& [name, bytes] : row.foreign) allowed.insert(name);
    EXPECT_EQ(names_in(tmp.path()), allowed);
    if (row.check_requests) row.check_requests(server.requests());
  }
}

// Checks the order data sync, rename, folder sync. Without the first, a power loss could leave the
// final name on incomplete data; without the last, the rename itself could be lost. Neither shows
// in the finished file, so the system calls are read instead.
TEST(DurabilityTest, TheDataAndTheFolderAreSyncedAroundTheRename) {
  // strace is the probe: it sees the system calls themselves, in their order.
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  // The trace goes to a folder of its own, away from the one whose files and syncs are examined.
  ScratchDir tmp, traces;
  const auto content = pattern_bytes(3 * 1024 * 1024, 8);
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content}); });
  // strace prints resolved paths for descriptors, and the checks below compare text, so a symbolic
  // link in the temporary path must be resolved first.
  const auto folder = fs::canonical(tmp.path());
  const auto dest = folder / "synced.bin";
  const auto trace = traces / "trace.txt";
  const std::string command =
      "/usr/bin/strace -f -y -qq -e trace=fsync,fdatasync,rename,renameat,renameat2,linkat -o '" + trace.string() +
      "' '" TESSARO_DOWNLOAD_ONCE "' '" + server.url("/s") + "' '" + dest.string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  EXPECT_TRUE(same_bytes(read_file(dest), content));

  std::vector<std::string> lines;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::string partial = dest.string() + ".part";
  // Returns the number of lines when nothing matches. A missing data sync then counts as later
  // than the rename, and the order check fails without a case of its own.
  auto find = [&](auto&& matches, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i)
      if (matches(lines[i])) return i;
    return lines.size();
  };
  auto has = [](const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; };
  // The partial file is made unnamed and linked to its name: its descriptor is the one linked there (strace
  // shows it by the name it was opened under), else the one shown with the name.
  std::string descriptor = "<" + partial + ">";
  const auto linked = find([&](const std::string& l) {
    return has(l, "linkat(") && has(l, "\"/proc/self/fd/") && has(l, "\"" + partial + "\"") && has(l, ") = 0");
  });
  if (linked < lines.size()) {
    const auto& line = lines[linked];
    const auto from = line.find("/proc/self/fd/") + std::string_view("/proc/self/fd/").size();
    // For a link from "/proc/self/fd/9" this gives "(9<", which matches "fdatasync(9<". The
    // bracket in front and the "<" behind keep it from matching descriptors 19 or 91.
    descriptor = "(" + line.substr(from, line.find('"', from) - from) + "<";
  }
  const auto data_sync = find([&](const std::string& l) {
    return (has(l, "fdatasync(") || has(l, "fsync(")) && has(l, descriptor) && has(l, ") = 0");
  });
  // "rename" also matches renameat and renameat2, so the engine may use any of the three. Both
  // quoted names and the result 0 are needed, which leaves out a failed attempt.
  const auto rename = find([&](const std::string& l) {
    return has(l, "rename") && has(l, "\"" + partial + "\"") && has(l, "\"" + dest.string() + "\"") && has(l, ") = 0");
  });
  ASSERT_LT(rename, lines.size()) << "no rename of the partial file";
  EXPECT_LT(data_sync, rename) << "the partial file's data is synced before the rename";
  // The search begins after the rename, because an earlier sync of the folder would not make the
  // new name durable.
  const auto folder_sync = find(
      [&](const std::string& l) { return has(l, "fsync(") && has(l, "<" + folder.string() + ">") && has(l, ") = 0"); },
      rename + 1);
  EXPECT_LT(folder_sync, lines.size()) << "the folder is synced after the rename";
}

TEST(DownloadTest, TwoDownloadsToOneDestinationStartedTogether) {
  ScratchDir tmp;
  const auto content = pattern_bytes(2 * 1024 * 1024, 6);
  // About a second per download, so the second call meets the first one's lock.
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content, .chunk_delay = 20ms}); });
  auto [first, second] = rt::block_on([&]() -> rt::Task<std::tuple<std::string, std::string>> {
    TransferRegistry registry;
    // Both tasks refer to the registry and to this lambda, which live in the enclosing coroutine.
    // It waits for both before it ends, so the references stay valid.
    auto one = [&](const char* key) -> rt::Task<std::string> {
      auto cancel = co_await registry.subscribe(key);
      auto result =
          co_await tessaro::transfer::download_to_file(*shared_client(), server.url("/same"), (tmp / "same").string(),
                                                       std::move(cancel), tessaro::transfer::ignore_progress);
      co_return result.ok() ? "ok" : error_text(result.error());
    };
    co_return co_await (one("a") && one("b"));
  }());
  const std::string busy = tessaro::transfer::kDestinationBusy;
  // Either call may win, as nothing fixes the order. What counts is that exactly one succeeds and
  // the other is told that the destination is busy.
  EXPECT_TRUE((first == "ok" && second == busy) || (first == busy && second == "ok")) << first << " / " << second;
  EXPECT_EQ(server.requests().size(), 1u) << "the refused download sends nothing";
  EXPECT_TRUE(same_bytes(read_file(tmp / "same"), content));
  EXPECT_FALSE(fs::exists(part_of(tmp / "same")));
}

// ---- downloads whose names meet: one to "x" and one to its side file ----

namespace {

// The head and the first piece of `object`; the rest follows once `released` is set, or the answer is cut
// there when `cut` is.
void answer_held(Exchange& ex, const std::string& object, const std::atomic<bool>& released, bool cut) {
  constexpr std::size_t kFirst = 64 * 1024;
  // The head promises the full size even when the answer is going to be cut. For a 2 MiB object
  // the client then has 65536 bytes and misses 2031616, so it can tell that the body is short.
  ex.close_after();
  if (!ex.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) +
                "\r\nETag: \"held\"\r\nConnection: close\r\n\r\n" + object.substr(0, kFirst)))
    return;
  // Holds the connection open in both variants, so what the test does in between happens during a
  // running download. A failed write or pause ends the handler instead of waiting for a release.
  while (!released.load())
    if (!ex.pause(5ms)) return;
  if (!cut) ex.write(std::string_view(object).substr(kFirst));
}

}  // namespace

TEST(DownloadTest, ADownloadNeverWritesOrRenamesOntoAnotherOnesSideFile) {
  const auto big = pattern_bytes(2 * 1024 * 1024, 11);
  const auto small = pattern_bytes(1000, 12);
  const std::string busy = tessaro::transfer::kDestinationBusy;
  const std::string cut = "网络请求失败，请稍后重试";
  struct Row {
    const char* name;
    std::string first_dest;   // started first (the big object), its answer held after the first piece
    bool first_cut;           // the held answer is cut instead of finished
    std::string second_dest;  // started once the first has bytes on disk (the small object), answered at once
    std::string first_text, second_text;
    // A null pointer means that the name must be there but its bytes are not compared.
    std::map<std::string, const std::string*> files;  // everything in the folder at the end
  };
  // The order decides. While "x" runs, "x.part" and "x.part.meta" are its side files, so a
  // download to either name is refused. The other way round the longer name is a destination in
  // its own right, and the later download to "x" has to work without it, so both succeed. A cut
  // "x" keeps its two side files, and a cut "x.part" keeps "x.part.part" and its record.
  const Row rows[] = {
      {"x, then x.part", "x", false, "x.part", "ok", busy, {{"x", &big}}},
      {"x.part, then x", "x.part", false, "x", "ok", "ok", {{"x", &small}, {"x.part", &big}}},
      {"x cut, then x.part", "x", true, "x.part", cut, busy, {{"x.part", nullptr}, {"x.part.meta", nullptr}}},
      {"x.part cut, then x",
       "x.part",
       true,
       "x",
       cut,
       "ok",
       {{"x", &small}, {"x.part.part", nullptr}, {"x.part.part.meta", nullptr}}},
      {"x, then x.part.meta", "x", false, "x.part.meta", "ok", busy, {{"x", &big}}},
      {"x.part.meta, then x", "x.part.meta", false, "x", "ok", "ok", {{"x", &small}, {"x.part.meta", &big}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp;
    std::atomic<bool> released{false}, first_on_disk{false};
    LoopbackPeer server([&](Exchange& ex) {
      if (ex.request().target == "/first") answer_held(ex, big, released, row.first_cut);
      else serve_static(ex, {.content = small});
    });
    auto [first, second] = rt::block_on([&]() -> rt::Task<std::tuple<std::string, std::string>> {
      TransferRegistry registry;
      // Path and destination are taken by value: a coroutine keeps its own copies, while
      // references to the caller's temporary strings could dangle after the first suspension.
      auto run = [&](const char* key, std::string path, std::string dest,
                     tessaro::transfer::ProgressCallback progress) -> rt::Task<std::string> {
        auto cancel = co_await registry.subscribe(key);
        auto result = co_await tessaro::transfer::download_to_file(*shared_client(), server.url(path), dest,
                                                                   std::move(cancel), std::move(progress));
        co_return result.ok() ? "ok" : error_text(result.error());
      };
      auto then_second = [&]() -> rt::Task<std::string> {
        while (!first_on_disk.load()) co_await rt::sleep(2ms);
        auto text = co_await run("b", "/second", (tmp / row.second_dest).string(), tessaro::transfer::ignore_progress);
        // Set only after the second download has ended, with whatever result. The first one is
        // therefore in progress during the whole of the second, and is always let go afterwards.
        released = true;
        co_return text;
      };
      co_return co_await (run("a", "/first", (tmp / row.first_dest).string(),
                              [&](std::uint64_t downloaded, auto) {
                                // A report of zero bytes comes before the body, so only a positive
                                // count shows that the first download has begun to store data.
                                if (downloaded > 0) first_on_disk = true;
                              }) &&
                          then_second());
    }());
    EXPECT_EQ(first, row.first_text);
    EXPECT_EQ(second, row.second_text);
    std::set<std::string> expected_names;
    for (const auto& [name, content] : row.files) {
      expected_names.insert(name);
      if (content) {
        EXPECT_TRUE(same_bytes(read_file(tmp / name), *content)) << name;
      }
    }
    EXPECT_EQ(names_in(tmp.path()), expected_names);
  }
}

// The engine's descriptor still leads to its own file after the name has been given to another.
// Acting on the name alone would move a stranger's file to the destination after a finished body,
// or delete it after a cut.
TEST(DownloadTest, APartialFileReplacedUnderItsNameIsLeftAlone) {
  const auto big = pattern_bytes(2 * 1024 * 1024, 14);
  struct Row {
    const char* name;
    bool cut;  // the answer is cut after the replacement instead of finished
    std::string text;
  };
  const Row rows[] = {
      {"finished: not renamed into place", false, "文件读写失败"},
      {"cut: not removed", true, "网络请求失败，请稍后重试"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp;
    std::atomic<bool> released{false}, on_disk{false};
    LoopbackPeer server([&](Exchange& ex) { answer_held(ex, big, released, row.cut); });
    Untouched replacement;
    auto text = rt::block_on([&]() -> rt::Task<std::string> {
      TransferRegistry registry;
      auto run = [&]() -> rt::Task<std::string> {
        auto cancel = co_await registry.subscribe("a");
        tessaro::transfer::ProgressCallback progress = [&](std::uint64_t downloaded, auto) {
          if (downloaded > 0) on_disk = true;
        };
        const auto url = server.url("/o");
        const auto dest = (tmp / "x").string();
        auto result = co_await tessaro::transfer::download_to_file(*shared_client(), url, dest, std::move(cancel),
                                                                   std::move(progress));
        co_return result.ok() ? "ok" : error_text(result.error());
      };
      // Another program puts its own file at the partial file's name while the download runs.
      auto replace = [&]() -> rt::Task<void> {
        while (!on_disk.load()) co_await rt::sleep(2ms);
        // The file is written under another name and then renamed over the partial one, so that
        // name is never absent in between. The rename keeps the inode, which is why the value
        // noted for "other" is reused with the new path.
        auto other = put_foreign(tmp / "other", "another program's file");
        fs::rename(tmp / "other", tmp / "x.part");
        replacement = {tmp / "x.part", other.bytes, other.inode};
        // Lets the answer go on only after the swap, so the engine reaches its last step with the
        // foreign file already in place.
        released = true;
      };
      co_return co_await (run() && replace());
    }());
    EXPECT_EQ(text, row.text);
    struct stat st {};
    ASSERT_EQ(::stat(replacement.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, replacement.inode);
    EXPECT_EQ(read_file(replacement.path), replacement.bytes);
    // Neither a destination nor a record of the engine remains, just the foreign file.
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"x.part"}) << "the record of the lost file stays";
  }
}

// ---- a download killed in the middle, then the next one to the same destination ----

namespace {

// Runs download_once in a process of its own; its pid.
pid_t start_download_process(const std::string& url, const fs::path& dest) {
  // The test process may have other threads at this point, so the child does nothing but exec. If
  // that fails, _exit leaves without running the parent's exit handlers or flushing its copied
  // buffers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(TESSARO_DOWNLOAD_ONCE, TESSARO_DOWNLOAD_ONCE, url.c_str(), dest.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Waits until a file in `folder` other than `except` holds at least `size` bytes.
bool wait_for_bytes_on_disk(const fs::path& folder, const std::set<std::string>& except, std::uintmax_t size) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (except.contains(entry.path().filename().string())) continue;
      // On failure file_size returns the largest possible value, which would pass the size
      // comparison. The check of ec has to come after it for that reason.
      if (entry.is_regular_file(ec) && entry.file_size(ec) >= size && !ec) return true;
    }
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

}  // namespace

TEST(DownloadTest, AfterAKillTheNextDownloadPutsTheFileInPlaceAndLeavesNothingOfOurs) {
  const auto object = pattern_bytes(1024 * 1024, 13);
  // The first killed download gets 65536 bytes and the second 131072. A leftover of the first is
  // thus too small to be taken for progress of the second.
  constexpr std::size_t kFirst = 64 * 1024;
  // What the n-th killed download gets: more than the leftovers of the ones before hold.
  auto first_piece = [](int n) { return kFirst * static_cast<std::size_t>(n + 1); };
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> foreign;
    std::string etag;  // empty: answers without a validator
    int kills;
    bool resumed;  // the next download continues the killed one's bytes
  };
  // Only the last row can resume. An answer without a validator gives nothing to compare later,
  // and beside a foreign "x.part" the bytes go to a temporary under another name. In both cases
  // the next download starts from zero, yet it still has to remove what the killed ones left.
  const Row rows[] = {
      {"beside a foreign x.part", {{"x.part", "a browser's download"}}, "\"v1\"", 2, false},
      {"an answer without validators", {}, "", 2, false},
      {"an answer without validators, beside a foreign x.part", {{"x.part", "the user's own"}}, "", 1, false},
      {"an answer with an ETag: resumed", {}, "\"v1\"", 1, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp;
    std::vector<Untouched> foreign;
    std::set<std::string> foreign_names;
    for (const auto& [name, bytes] : row.foreign) {
      foreign.push_back(put_foreign(tmp / name, bytes));
      foreign_names.insert(name);
    }
    std::atomic<int> calls{0};
    LoopbackPeer server([&](Exchange& ex) {
      // With two kills, requests 0 and 1 get the held answer and request 2 the complete object.
      if (const int call = calls++; call < row.kills) {
        // A first piece longer than any before, then nothing until the download's process is gone.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) + "\r\n";
        if (!row.etag.empty()) head += "ETag: " + row.etag + "\r\n";
        if (ex.write(head + "Connection: close\r\n\r\n" + object.substr(0, first_piece(call)))) ex.hold();
        return;
      }
      serve_static(ex, {.content = object, .etag = row.etag});
    });
    for (int kill = 0; kill < row.kills; ++kill) {
      const pid_t pid = start_download_process(server.url("/o"), tmp / "x");
      ASSERT_GT(pid, 0);
      // The result is kept and checked only after the process has been killed and reaped, so a
      // failed wait leaves no child behind.
      const bool on_disk = wait_for_bytes_on_disk(tmp.path(), foreign_names, first_piece(kill));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(on_disk) << "the killed download wrote nothing";
      // A process that had ended by itself could have run its clean-up, and the row would no
      // longer be about a kill.
      ASSERT_TRUE(WIFSIGNALED(status));
    }
    ASSERT_GT(names_in(tmp.path()).size(), foreign.size()) << "the kill left nothing of ours to clean up";

    EXPECT_EQ(download(server.url("/o"), tmp / "x"), "ok");
    EXPECT_TRUE(same_bytes(read_file(tmp / "x"), object));
    std::set<std::string> expected = foreign_names;
    expected.insert("x");
    EXPECT_EQ(names_in(tmp.path()), expected);
    for (const auto& file : foreign) {
      struct stat st {};
      ASSERT_EQ(::stat(file.path.c_str(), &st), 0) << file.path;
      EXPECT_EQ(st.st_ino, file.inode) << file.path;
      EXPECT_EQ(read_file(file.path), file.bytes) << file.path;
    }
    auto requests = server.requests();
    // One request for each killed run and a single one for the last download, so no restart is
    // hidden in the result.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(row.kills) + 1);
    // The resumed row has one kill, so the whole first piece is on disk and the range starts at
    // 65536.
    if (row.resumed) EXPECT_EQ(requests.back().header("range"), "bytes=" + std::to_string(kFirst) + "-");
    else EXPECT_FALSE(requests.back().header("range"));
  }
}

namespace {

// The head of `object` and its first 64 KiB, then nothing until the client is gone: a download of another run
// that is still going on.
void answer_first_piece_then_hold(Exchange& ex, const std::string& object) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) +
                           "\r\nETag: \"held\"\r\nConnection: close\r\n\r\n";
  // There is no way to release this answer: it lasts until the client process is ended.
  if (ex.write(head + object.substr(0, 64 * 1024))) ex.hold();
}

// Another run of the program downloading `dest` beside a foreign "<dest>.part", so into a temporary of its own,
// with its first piece on disk (the answer then holds). Its pid, and the temporary's name.
std::pair<pid_t, std::string> start_run_holding_a_temporary(const std::string& url, const fs::path& dest) {
  const auto folder = dest.parent_path();
  put_foreign(dest.string() + ".part", "the user's own file");
  // Taken after the foreign file is written, so the snapshot holds that file and any temporaries
  // of earlier runs. The wait ignores all of them, and the one name added afterwards is the
  // temporary of this run.
  const auto before = names_in(folder);
  const pid_t pid = start_download_process(url, dest);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(wait_for_bytes_on_disk(folder, before, 64 * 1024)) << "the other run wrote nothing";
  std::string made;
  for (const auto& name : names_in(folder))
    if (!before.contains(name)) made = name;
  EXPECT_TRUE(made.starts_with(".tessaro-") && made.ends_with(".part")) << made;
  return {pid, made};
}

// SIGKILL gives the process no chance to remove its files. Its descriptors, and the locks held
// through them, are gone once the wait has returned, so the caller can rely on the leftover being
// free.
void end_run(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Runs download_once, the program's second run; "ok" or what it wrote to stderr.
std::string download_in_another_run(const std::string& url, const fs::path& dest) {
  const pid_t pid = start_download_process(url, dest);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Any other end, by a signal or with another exit code, gives the fixed word "failed". The error
  // text itself goes to the stderr shared with the test.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "failed";
}

// The descriptors of this process open on anything under `folder`.
std::vector<std::string> descriptors_on(const fs::path& folder) {
  // The links in /proc show resolved paths, so the folder is resolved too. The closing slash keeps
  // "/tmp/ab" from matching "/tmp/abc/x". A deleted file that is still open also counts, as its
  // link keeps the old path and only gains a suffix.
  const auto prefix = fs::canonical(folder).string() + "/";
  std::vector<std::string> open;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(prefix)) open.push_back(target);
  }
  return open;
}

}  // namespace

TEST(DownloadTest, AFileOfOursHeldByAnotherProcessStaysUntilItIsLetGoThenGoesAtTheNextDownload) {
  const auto object = pattern_bytes(256 * 1024, 15);
  LoopbackPeer server([&](Exchange& ex) {
    if (ex.request().target == "/held") answer_first_piece_then_hold(ex, object);
    else serve_static(ex, {.content = object, .etag = "\"v1\""});
  });
  ScratchDir tmp;
  // A killed run's temporary, held by nobody, and one of a run still writing: it holds the lock on it.
  auto [killed, leftover] = start_run_holding_a_temporary(server.url("/held"), tmp / "k");
  end_run(killed);
  auto [holder, held] = start_run_holding_a_temporary(server.url("/held"), tmp / "h");

  EXPECT_EQ(download(server.url("/o"), tmp / "a"), "ok");
  // The killed run's temporary is gone and the held one has stayed. "h.part" and "k.part" are the
  // foreign files that made both runs use temporaries.
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"a", "h.part", "k.part", held}));

  // The other run ends without its clean-up: what it held is a leftover now, and the next download into the
  // folder removes it (the folder was not taken as cleared while a file of ours was held).
  end_run(holder);
  EXPECT_EQ(download(server.url("/o"), tmp / "b"), "ok");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"a", "b", "h.part", "k.part"}));
  EXPECT_TRUE(same_bytes(read_file(tmp / "b"), object));
}

// ---- files named like the program's temporaries, validators that are no text, one folder by two paths ----

TEST(OwnFilesTest, OnlyTheProgramsOwnTemporariesAreEverSweptAndEveryDownloadEndsWithItsBytes) {
  const auto object = pattern_bytes(300 * 1024, 21);
  constexpr std::size_t kCut = 100 * 1024;
  // One counter for both cutting addresses. Each row that uses them sets it back to 0, so the cut
  // falls on its own first request whatever ran before.
  std::atomic<int> cut_calls{0};
  LoopbackPeer server([&](Exchange& ex) {
    const auto& target = ex.request().target;
    if (target == "/held") return answer_first_piece_then_hold(ex, object);
    if (target == "/cut-once") {
      StaticFile file{.content = object};
      if (cut_calls++ == 0) file.cut_after = kCut;
      return serve_static(ex, file);
    }
    // The byte E9 opens a three-byte sequence in UTF-8 and "t" cannot continue it, so this value
    // has no place in a JSON record, which is text.
    if (target == "/latin1-etag") return serve_static(ex, {.content = object, .etag = "\"\xE9t\xE9\""});
    if (target == "/latin1-etag-cut-once") {
      StaticFile file{.content = object, .etag = "\"\xE9t\xE9\""};
      if (cut_calls++ == 0) file.cut_after = kCut;
      return serve_static(ex, file);
    }
    if (target == "/latin1-date") {
      ex.close_after();
      // The literal is split after the escape because a hexadecimal escape takes every digit that
      // follows, and the "c" of the date would be read as one.
      ex.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(object.size()) +
               "\r\nLast-Modified: Fri, 18 D\xE9"
               "c 2026 01:00:00 GMT\r\nConnection: close\r\n\r\n" +
               object);
      return;
    }
    serve_static(ex, {.content = object});
  });
  // Has the same beginning as the engine's temporaries. With ".part" or ".meta" added it looks
  // like one of them, so the name alone must not decide what is swept.
  const std::string shaped = ".tessaro-0123456789ab";
  const std::string cut = "网络请求失败，请稍后重试";
  struct Row {
    const char* name;
    std::function<void(const fs::path& folder)> run;
  };
  // A file of the temporary shape that reached the folder as a download ("ok"), then the program's second run
  // downloads into the folder: the file stays, with its bytes.
  auto finished_file_stays = [&](const std::string& name) {
    // The name is copied because the row runs after this lambda's argument is gone. The download
    // in between is a process of its own: it knows nothing of what this one has written and judges
    // the file only by what it finds.
    return [&, name](const fs::path& folder) {
      EXPECT_EQ(download(server.url("/o"), folder / name), "ok");
      EXPECT_EQ(download_in_another_run(server.url("/o"), folder / "other"), "ok");
      EXPECT_EQ(download(server.url("/o"), folder / "third"), "ok");
      EXPECT_TRUE(same_bytes(read_file(folder / name), object)) << name;
      EXPECT_EQ(names_in(folder), (std::set<std::string>{name, "other", "third"}));
    };
  };
  // A download whose validators cannot be recorded as text: "ok" with the bytes, nothing else left in the
  // folder and no descriptor open on it, and the same again.
  auto unrecordable = [&](const char* path) {
    return [&, path](const fs::path& folder) {
      // The second round replaces the finished file of the first, which shows that nothing from
      // the first, such as an open descriptor or a lock, stands in the way.
      for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(download(server.url(path), folder / "v"), "ok") << round;
        EXPECT_TRUE(same_bytes(read_file(folder / "v"), object));
        EXPECT_EQ(names_in(folder), std::set<std::string>{"v"});
        EXPECT_EQ(descriptors_on(folder), std::vector<std::string>{});
      }
    };
  };
  const Row rows[] = {
      {"a finished file named like a temporary partial file", finished_file_stays(shaped + ".part")},
      {"a finished file named like a temporary record", finished_file_stays(shaped + ".meta")},
      {"the user's own file named like a temporary, beside a run holding a temporary",
       [&](const fs::path& folder) {
         // Three downloads sweep under different conditions: while another run holds a real
         // temporary, after that run was killed, and from a fresh process. The user's file has to
         // survive all of them, while the killed run's temporary has to go.
         auto user = put_foreign(folder / (shaped + ".part"), "the user's own file");
         auto [holder, held] = start_run_holding_a_temporary(server.url("/held"), folder / "h");
         EXPECT_EQ(download(server.url("/o"), folder / "a"), "ok");
         end_run(holder);
         EXPECT_EQ(download(server.url("/o"), folder / "b"), "ok");
         EXPECT_EQ(download_in_another_run(server.url("/o"), folder / "c"), "ok");
         EXPECT_EQ(read_file(user.path), user.bytes);
         EXPECT_EQ(names_in(folder), (std::set<std::string>{user.path.filename().string(), "h.part", "a", "b", "c"}));
       }},
      {"a partial file kept for a resume, named like a temporary",
       [&](const fs::path& folder) {
         cut_calls = 0;
         EXPECT_EQ(download(server.url("/cut-once"), folder / shaped), cut);
         // The destination already has the temporary shape, so its partial file looks like a
         // leftover. The record beside it marks it as kept, and the other process must continue it
         // instead of sweeping it.
         EXPECT_EQ(names_in(folder), (std::set<std::string>{shaped + ".part", shaped + ".part.meta"}));
         EXPECT_EQ(download_in_another_run(server.url("/cut-once"), folder / shaped), "ok");
         EXPECT_TRUE(same_bytes(read_file(folder / shaped), object));
         EXPECT_EQ(names_in(folder), std::set<std::string>{shaped});
         const auto requests = server.requests();
         ASSERT_FALSE(requests.empty());
         // The server collects the requests of all rows, so only the newest one belongs to this
         // step. The cut at 100 KiB makes it "bytes=102400-".
         EXPECT_EQ(requests.back().header("range"), "bytes=" + std::to_string(kCut) + "-");
       }},
      {"an ETag with bytes that are no UTF-8", unrecordable("/latin1-etag")},
      {"a Last-Modified with bytes that are no UTF-8", unrecordable("/latin1-date")},
      {"an ETag with bytes that are no UTF-8, cut: downloaded again from the start",
       [&](const fs::path& folder) {
         cut_calls = 0;
         EXPECT_EQ(download(server.url("/latin1-etag-cut-once"), folder / "v"), cut);
         // Without a usable record the bytes could never be resumed, so after the cut nothing is
         // kept, not even the partial file.
         EXPECT_EQ(names_in(folder), std::set<std::string>{});
         EXPECT_EQ(descriptors_on(folder), std::vector<std::string>{});
         EXPECT_EQ(download(server.url("/latin1-etag-cut-once"), folder / "v"), "ok");
         EXPECT_TRUE(same_bytes(read_file(folder / "v"), object));
         EXPECT_FALSE(server.requests().back().header("range"));
       }},
      {"many downloads at once through a link to the folder and its own path, beside another run's file",
       [&](const fs::path& folder) {
         ScratchDir elsewhere;
         const auto real = fs::canonical(folder);
         // The link is made in another folder, or it would itself appear among the names compared
         // at the end.
         const auto link = elsewhere / "link";
         fs::create_directory_symlink(real, link);
         auto [holder, held] = start_run_holding_a_temporary(server.url("/held"), real / "h");
         constexpr int kDownloads = 24;
         std::set<std::string> expected{"h.part", held};
         for (int i = 0; i < kDownloads; ++i) {
           // Beside foreign partial files, so every download writes a temporary of its own.
           put_foreign(real / fmt::format("f{}.part", i), "a browser's download");
           expected.insert(fmt::format("f{}.part", i));
           expected.insert(fmt::format("f{}", i));
         }
         // Sized in advance, so each thread writes only its own element and needs no lock. The
         // results are checked after the join, on the test's own thread.
         std::vector<std::string> texts(kDownloads);
         std::vector<std::thread> threads;
         for (int i = 0; i < kDownloads; ++i)
           threads.emplace_back([&, i] {
             // Odd numbers go through the link and even ones through the real path: f3 is written
             // by way of the link and f4 directly. Both lead to one folder, which the engine has
             // to recognise as the same.
             const auto dest = (i % 2 ? link : real) / fmt::format("f{}", i);
             texts[static_cast<std::size_t>(i)] = download(server.url("/o"), dest);
           });
         for (auto& thread : threads) thread.join();
         // The holder lives until all downloads are done, so none of them may remove its
         // temporary. The kill then leaves the file there, and the expected names include it.
         end_run(holder);
         for (int i = 0; i < kDownloads; ++i) {
           EXPECT_EQ(texts[static_cast<std::size_t>(i)], "ok") << i;
           EXPECT_TRUE(same_bytes(read_file(real / fmt::format("f{}", i)), object)) << i;
         }
         EXPECT_EQ(names_in(real), expected);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The two-path row races: it runs in a few fresh folders.
    const int rounds = std::string_view(row.name).starts_with("many downloads") ? 20 : 1;
    // The number of rounds depends on the beginning of the row's name, so a new name for that row
    // has to keep the words "many downloads".
    for (int round = 0; round < rounds; ++round) {
      ScratchDir tmp;
      row.run(tmp.path());
    }
  }
}

TEST(OwnFilesTest, AFolderIsReadForLeftoversOnceARunOrABoundedNumberOfTimesWhileAnotherRunHoldsAFileThere) {
  // strace is the probe: it sees each time the folder is opened to be read.
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
  const auto object = pattern_bytes(256 * 1024, 22);
  LoopbackPeer server([&](Exchange& ex) {
    if (ex.request().target == "/held") answer_first_piece_then_hold(ex, object);
    else serve_static(ex, {.content = object});
  });
  struct Row {
    const char* name;
    // Returns 0 when there is no process to end afterwards.
    std::function<pid_t(const fs::path& folder)> put;  // what is in the folder; another run to end, if any
    int most_reads;
    int fewest_reads;
  };
  // All six downloads run in one process, because the engine remembers per run which folders it
  // has cleared. A folder with nothing held is read once. With a held file it is read at least
  // twice, as it is not yet clear, but at most five times, fewer than once per download.
  constexpr int kDownloads = 6;
  const Row rows[] = {
      {"a link of the temporary shape",
       [](const fs::path& folder) {
         // The target does not exist and the entry is no regular file. It matches the shape of a
         // temporary but can never be swept, and it must not cause the folder to be read again for
         // every download.
         fs::create_symlink("/nowhere", folder / ".tessaro-0123456789ab.part");
         return pid_t{0};
       },
       1, 1},
      {"a file of ours held by another run",
       [&](const fs::path& folder) { return start_run_holding_a_temporary(server.url("/held"), folder / "h").first; },
       kDownloads - 1, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScratchDir tmp, traces;
    // The trace is searched for this path as text, so it has to be the resolved form that is also
    // passed on the command line.
    const auto folder = fs::canonical(tmp.path());
    const pid_t other = row.put(folder);
    const auto trace = traces / "trace.txt";
    std::string command = "/usr/bin/strace -f -qq -e trace=openat -o '" + trace.string() +
                          "' '" TESSARO_DOWNLOAD_ONCE "' '" + server.url("/o") + "'";
    for (int i = 0; i < kDownloads; ++i) command += " '" + (folder / fmt::format("d{}", i)).string() + "'";
    const int status = std::system(command.c_str());
    // Ended before the check below, which returns from the test on failure and would leave the
    // other process running.
    if (other > 0) end_run(other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    // A folder is opened to be read (opendir) with O_NONBLOCK; other opens of it (to sync it) without.
    int reads = 0;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);)
      if (line.find("\"" + folder.string() + "\", O_RDONLY|O_NONBLOCK") != std::string::npos) ++reads;
    EXPECT_LE(reads, row.most_reads);
    EXPECT_GE(reads, row.fewest_reads);
  }
}

// ---- cancellation through the registry, at command level ----

namespace {

// Each fixture has its own registry, so a cancel noted for "t1" in one case does not reach the
// next. The HTTP client is the one shared by all tests here.
struct CommandFixture {
  AppState state;
  CommandFixture() {
    state.http_client = shared_client();
    state.transfers = std::make_shared<TransferRegistry>();
  }
};

// Starts download_file, runs `interfere` after `after`, and answers the rejection text and how long the
// download went on after the interference.
std::pair<std::string, std::chrono::milliseconds> download_interfered(CommandFixture& f, const std::string& url,
                                                                      const fs::path& dest,
                                                                      std::chrono::milliseconds after,
                                                                      std::function<rt::Task<void>()> interfere) {
  std::chrono::steady_clock::time_point acted;
  auto text = rt::block_on([&]() -> rt::Task<std::string> {
    auto run = [&]() -> rt::Task<std::string> {
      // The interfering call has to name the same task, "t1", or the download would run to its
      // end.
      tessaro::commands::DownloadFileArgs args{url, dest.string(), "t1"};
      auto result = co_await tessaro::commands::download_file(f.state, std::move(args), nullptr);
      co_return result.ok() ? "ok" : error_text(result.error());
    };
    auto act = [&]() -> rt::Task<void> {
      co_await rt::sleep(after);
      // Noted before the interference starts, so the time returned covers the cancel call itself
      // and everything until both tasks have ended.
      acted = std::chrono::steady_clock::now();
      co_await interfere();
    };
    co_return co_await (run() && act());
  }());
  return {text, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - acted)};
}

}  // namespace

TEST(DownloadCommandTest, CancelOrRemovalStopsTheTransferAndDeletesThePartialFile) {
  // 4 MiB in pieces of 64 KiB are 64 pieces, about 1.3 s in all. The interference comes at 300 ms,
  // in the middle of the body, with around a second still to go. Ending within 500 ms is therefore
  // possible only if the transfer is really broken off.
  const auto content = pattern_bytes(4 * 1024 * 1024);
  // About 64 KiB every 20 ms: the body takes more than a second.
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content, .chunk_delay = 20ms}); });
  struct Case {
    const char* name;
    std::function<rt::Task<void>(CommandFixture&)> interfere;
  };
  // Removing a running task from the registry has to act like a cancel, so both commands share the
  // same expectations.
  const Case cases[] = {
      {"cancel_download", [](CommandFixture& f) { return tessaro::commands::cancel_download(f.state, {"t1"}); }},
      {"finish_download", [](CommandFixture& f) { return tessaro::commands::finish_download(f.state, {"t1"}); }},
  };
  for (const auto& c : cases) {
    ScratchDir tmp;
    CommandFixture f;
    auto [text, took] = download_interfered(f, server.url("/slow"), tmp / "s", 300ms, [&] { return c.interfere(f); });
    EXPECT_EQ(text, "DOWNLOAD_CANCELLED") << c.name;
    EXPECT_LT(took, 500ms) << c.name;
    EXPECT_FALSE(fs::exists(part_of(tmp / "s"))) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "s")) << c.name;
  }
}

TEST(DownloadCommandTest, ACancelEndsAWaitForTheAnswer) {
  ScratchDir tmp;
  // Not even a head is sent, so the cancel has to reach a download that is still waiting for the
  // answer, before the loop over body data begins.
  LoopbackPeer server([&](Exchange& ex) { ex.hold(); });
  CommandFixture f;
  auto [text, took] = download_interfered(f, server.url("/never"), tmp / "w", 200ms,
                                          [&] { return tessaro::commands::cancel_download(f.state, {"t1"}); });
  EXPECT_EQ(text, "DOWNLOAD_CANCELLED");
  EXPECT_LT(took, 500ms);
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the partial file made for the download is gone";
}

TEST(DownloadCommandTest, ACancelBeforeTheCallSendsNothing) {
  ScratchDir tmp;
  // Not the program's file (no record of ours): it stays as it is.
  write_file(part_of(tmp / "c"), "old");
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = "abc"}); });
  CommandFixture f;
  auto text = rt::block_on([&]() -> rt::Task<std::string> {
    tessaro::commands::TaskIdArgs cancel{"t1"};
    // The cancel names a task that does not exist yet. The registry has to remember it, so that
    // the download started next under the same id ends before it connects. One coroutine awaits
    // both calls in turn, which fixes their order.
    co_await tessaro::commands::cancel_download(f.state, std::move(cancel));
    tessaro::commands::DownloadFileArgs args{server.url("/c"), (tmp / "c").string(), "t1"};
    auto result = co_await tessaro::commands::download_file(f.state, std::move(args), nullptr);
    co_return result.ok() ? "ok" : error_text(result.error());
  }());
  EXPECT_EQ(text, "DOWNLOAD_CANCELLED");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(read_file(part_of(tmp / "c")), "old");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"c.part"});
}

TEST(DownloadCommandTest, ProgressEventsAreThrottledAndTheFinalOneIsAlwaysSent) {
  ScratchDir tmp;
  const auto content = pattern_bytes(2 * 1024 * 1024);
  LoopbackPeer server(
      [&](Exchange& ex) { serve_static(ex, {.content = content, .chunk_delay = 10ms, .chunk_size = 16384}); });
  CommandFixture f;
  std::mutex mutex;
  std::vector<DownloadProgress> events;
  auto started = std::chrono::steady_clock::now();
  auto result = rt::block_on(tessaro::commands::download_file(
      f.state, {server.url("/p"), (tmp / "p").string(), "task-7"}, [&](const DownloadProgress& p) {
        std::lock_guard lock(mutex);
        events.push_back(p);
      }));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(result.ok()) << result.error().debug();
  ASSERT_FALSE(events.empty());
  // One event for each 200 ms, plus one at the start and one at the end: a transfer of 1.3 s may
  // send at most 6 + 2 = 8. The limit follows the measured time, so a slow machine does not break
  // it.
  EXPECT_LE(events.size(), static_cast<std::size_t>(took / 200ms) + 2);
  EXPECT_GE(events.size(), 3u) << "a download of over a second reports along the way";
  EXPECT_EQ(events.back().task_id, "task-7");
  // The last event must carry the full size even if it falls within 200 ms of the one before;
  // otherwise a display would stop short of the end.
  EXPECT_EQ(events.back().downloaded, content.size());
  EXPECT_EQ(events.back().total, content.size());
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].downloaded, events[i - 1].downloaded);
  auto json = tessaro::commands::to_json(events.back()).dump();
  // Compared as text, so the names of the keys and their order are fixed as well as the values.
  EXPECT_EQ(json, R"({"taskId":"task-7","downloaded":2097152,"total":2097152})");
}
