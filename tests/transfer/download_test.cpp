#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "commands/transfer_commands.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "static_file.hpp"
#include "transfer/download.hpp"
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
  static auto client = tessaro::net::HttpClient::create({.connect_timeout = 15s}).release_value();
  return client;
}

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
  TransferRegistry registry;
  return rt::block_on([&]() -> rt::Task<std::string> {
    auto cancel = co_await registry.subscribe("d");
    auto result = co_await tessaro::transfer::download_to_file(
        *shared_client(), url, dest.string(), std::move(cancel),
        reports ? reports->callback() : tessaro::transfer::ProgressCallback(tessaro::transfer::ignore_progress));
    co_return result.ok() ? "ok" : error_text(result.error());
  }());
}

fs::path part_of(const fs::path& dest) { return dest.string() + ".part"; }

}  // namespace

TEST(DownloadTest, FreshDownloadWritesTheDestinationAndReportsFromZeroToTotal) {
  ScratchDir tmp;
  const auto content = pattern_bytes(3 * 1024 * 1024 + 17);
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content}); });
  Reports reports;
  EXPECT_EQ(download(server.url("/f"), tmp / "f.bin", &reports), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "f.bin"), content));
  EXPECT_FALSE(fs::exists(part_of(tmp / "f.bin")));
  ASSERT_FALSE(reports.seen.empty());
  EXPECT_EQ(reports.seen.front(), std::make_pair(std::uint64_t{0}, std::optional<std::uint64_t>(content.size())));
  EXPECT_EQ(reports.seen.back(), std::make_pair(std::uint64_t(content.size()), std::optional<std::uint64_t>(content.size())));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("range"));
}

TEST(DownloadTest, ResumesFromThePartialLength) {
  ScratchDir tmp;
  const auto content = pattern_bytes(1000);
  write_file(part_of(tmp / "r.bin"), content.substr(0, 400));
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content}); });
  Reports reports;
  EXPECT_EQ(download(server.url("/r"), tmp / "r.bin", &reports), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "r.bin"), content));
  EXPECT_EQ(server.requests().at(0).header("range"), "bytes=400-");
  EXPECT_EQ(reports.seen.front(), std::make_pair(std::uint64_t{400}, std::optional<std::uint64_t>(1000)));
  EXPECT_EQ(reports.seen.back(), std::make_pair(std::uint64_t{1000}, std::optional<std::uint64_t>(1000)));
}

TEST(DownloadTest, CutAtHalfThenResumedGivesAnIdenticalFile) {
  ScratchDir tmp;
  const auto content = pattern_bytes(8 * 1024 * 1024, 7);
  int calls = 0;
  LoopbackPeer server([&](Exchange& ex) {
    StaticFile file{.content = content};
    if (calls++ == 0) file.cut_after = content.size() / 2;
    serve_static(ex, file);
  });
  EXPECT_EQ(download(server.url("/big"), tmp / "big.bin"), "网络请求失败，请稍后重试");
  EXPECT_FALSE(fs::exists(tmp / "big.bin"));
  const auto kept = fs::file_size(part_of(tmp / "big.bin"));
  EXPECT_EQ(kept, content.size() / 2);  // everything received is on disk for the resume

  EXPECT_EQ(download(server.url("/big"), tmp / "big.bin"), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "big.bin"), content));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("range"), "bytes=" + std::to_string(kept) + "-");
}

TEST(DownloadTest, ServersThatMishandleRangesDoNotCorruptTheFile) {
  const auto content = pattern_bytes(100000, 3);
  struct Case {
    const char* name;
    StaticFile file;
    std::size_t requests;
  };
  const Case cases[] = {
      // 200 with the whole body: the partial file is cut and rewritten from 0.
      {"ignores range", {.content = content, .ignore_range = true}, 1},
      // 206 from another offset: truncated and fetched again from 0 without Range.
      {"wrong content-range", {.content = content, .range_shift = 1000}, 2},
  };
  for (const auto& c : cases) {
    ScratchDir tmp;
    write_file(part_of(tmp / "x"), content.substr(0, 30000));
    LoopbackPeer server([&](Exchange& ex) { serve_static(ex, c.file); });
    Reports reports;
    EXPECT_EQ(download(server.url("/x"), tmp / "x", &reports), "ok") << c.name;
    EXPECT_TRUE(same_bytes(read_file(tmp / "x"), content)) << c.name;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests) << c.name;
    EXPECT_EQ(requests.front().header("range"), "bytes=30000-") << c.name;
    if (c.requests == 2) {
      EXPECT_FALSE(requests.back().header("range")) << c.name;
    }
    EXPECT_EQ(reports.seen.back().first, content.size()) << c.name;
  }
}

TEST(DownloadTest, A416RestartsOnceWithoutRangeThenFails) {
  ScratchDir tmp;
  const auto content = pattern_bytes(500);
  // The partial file is longer than the object: 416, then a full download.
  write_file(part_of(tmp / "a"), std::string(800, 'z'));
  LoopbackPeer honest([&](Exchange& ex) { serve_static(ex, {.content = content}); });
  EXPECT_EQ(download(honest.url("/a"), tmp / "a"), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "a"), content));
  ASSERT_EQ(honest.requests().size(), 2u);
  EXPECT_FALSE(honest.requests()[1].header("range"));

  // A server that answers 416 to everything: one restart, then the status.
  write_file(part_of(tmp / "b"), "partial");
  LoopbackPeer always([&](Exchange& ex) { ex.respond(416, {}, ""); });
  EXPECT_EQ(download(always.url("/b"), tmp / "b"), "服务端返回错误 416：下载失败");
  EXPECT_EQ(always.requests().size(), 2u);
  EXPECT_FALSE(fs::exists(part_of(tmp / "b")));
}

TEST(DownloadTest, StatusesAndTheirCodes) {
  struct Case {
    int status;
    const char* text;
  };
  const Case cases[] = {
      {401, "DOWNLOAD_URL_EXPIRED"},
      {403, "DOWNLOAD_URL_EXPIRED"},
      {410, "DOWNLOAD_URL_EXPIRED"},
      {404, "服务端返回错误 404：下载失败"},
      {500, "服务端返回错误 500：下载失败"},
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
  ScratchDir tmp;
  const auto content = pattern_bytes(300000);
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content, .declare_length = false}); });
  Reports reports;
  EXPECT_EQ(download(server.url("/u"), tmp / "u"), "ok");
  EXPECT_TRUE(same_bytes(read_file(tmp / "u"), content));
  EXPECT_EQ(download(server.url("/u"), tmp / "u2", &reports), "ok");
  for (const auto& [downloaded, total] : reports.seen) EXPECT_FALSE(total.has_value());
  EXPECT_EQ(reports.seen.front().first, 0u);
}

// ---- cancellation through the registry, at command level ----

namespace {

struct CommandFixture {
  AppState state;
  CommandFixture() {
    state.http_client = shared_client();
    state.transfers = std::make_shared<TransferRegistry>();
  }
};

// Starts download_file, runs `interfere` after `after`, and answers the rejection text and how long the
// download went on after the interference.
std::pair<std::string, std::chrono::milliseconds> download_interfered(
    CommandFixture& f, const std::string& url, const fs::path& dest, std::chrono::milliseconds after,
    std::function<rt::Task<void>()> interfere) {
  std::chrono::steady_clock::time_point acted;
  auto text = rt::block_on([&]() -> rt::Task<std::string> {
    auto run = [&]() -> rt::Task<std::string> {
      tessaro::commands::DownloadFileArgs args{url, dest.string(), "t1"};
      auto result = co_await tessaro::commands::download_file(f.state, std::move(args), nullptr);
      co_return result.ok() ? "ok" : error_text(result.error());
    };
    auto act = [&]() -> rt::Task<void> {
      co_await rt::sleep(after);
      acted = std::chrono::steady_clock::now();
      co_await interfere();
    };
    co_return co_await (run() && act());
  }());
  return {text, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - acted)};
}

}  // namespace

TEST(DownloadCommandTest, CancelOrRemovalStopsTheTransferAndDeletesThePartialFile) {
  const auto content = pattern_bytes(4 * 1024 * 1024);
  // About 64 KiB every 20 ms: the body takes more than a second.
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content, .chunk_delay = 20ms}); });
  struct Case {
    const char* name;
    std::function<rt::Task<void>(CommandFixture&)> interfere;
  };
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
  write_file(part_of(tmp / "w"), "old");
  LoopbackPeer server([&](Exchange& ex) { ex.hold(); });
  CommandFixture f;
  auto [text, took] = download_interfered(f, server.url("/never"), tmp / "w", 200ms,
                                          [&] { return tessaro::commands::cancel_download(f.state, {"t1"}); });
  EXPECT_EQ(text, "DOWNLOAD_CANCELLED");
  EXPECT_LT(took, 500ms);
  EXPECT_FALSE(fs::exists(part_of(tmp / "w")));
}

TEST(DownloadCommandTest, ACancelBeforeTheCallSendsNothing) {
  ScratchDir tmp;
  write_file(part_of(tmp / "c"), "old");
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = "abc"}); });
  CommandFixture f;
  auto text = rt::block_on([&]() -> rt::Task<std::string> {
    tessaro::commands::TaskIdArgs cancel{"t1"};
    co_await tessaro::commands::cancel_download(f.state, std::move(cancel));
    tessaro::commands::DownloadFileArgs args{server.url("/c"), (tmp / "c").string(), "t1"};
    auto result = co_await tessaro::commands::download_file(f.state, std::move(args), nullptr);
    co_return result.ok() ? "ok" : error_text(result.error());
  }());
  EXPECT_EQ(text, "DOWNLOAD_CANCELLED");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(part_of(tmp / "c")));
}

TEST(DownloadCommandTest, ProgressEventsAreThrottledAndTheFinalOneIsAlwaysSent) {
  ScratchDir tmp;
  const auto content = pattern_bytes(2 * 1024 * 1024);
  LoopbackPeer server([&](Exchange& ex) { serve_static(ex, {.content = content, .chunk_delay = 10ms, .chunk_size = 16384}); });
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
  EXPECT_LE(events.size(), static_cast<std::size_t>(took / 200ms) + 2);
  EXPECT_GE(events.size(), 3u) << "a download of over a second reports along the way";
  EXPECT_EQ(events.back().task_id, "task-7");
  EXPECT_EQ(events.back().downloaded, content.size());
  EXPECT_EQ(events.back().total, content.size());
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].downloaded, events[i - 1].downloaded);
  auto json = tessaro::commands::to_json(events.back()).dump();
  EXPECT_EQ(json, R"({"taskId":"task-7","downloaded":2097152,"total":2097152})");
}
