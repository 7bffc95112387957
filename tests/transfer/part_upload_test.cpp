/*
 * Uploads byte ranges of a scratch file to loopback peers and checks the request sent, the ETag
 * returned and the text of each failure. Cancelling and finishing act on a registry shared through
 * the application state: a part upload listens there under its task and attempt ids, so the tests
 * reuse the fixture's fixed ids to reach it. The tests with timing run the upload and a second,
 * delayed coroutine together. The last test calls the transfer function directly, to give each
 * case its own client and registry.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "commands/transfer_commands.hpp"
#include "log/log.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "state/app_state.hpp"
#include "static_file.hpp"
#include "transfer/part_upload.hpp"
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
using tessaro::commands::PutPartArgs;
using tessaro::test_support::closed_port;
using tessaro::transfer::TransferRegistry;

namespace {

// Holds everything put_part reads from the state, plus a 1 MiB source file. The content is also
// kept in memory so that a received body can be compared with the exact slice of it.
struct Fixture {
  AppState state;
  ScratchDir tmp;
  std::string file;
  std::string content = pattern_bytes(1 << 20, 11);
  Fixture() {
    // put_part works with both the client and the registry, so they are set here before a test can
    // call it. release_value also assumes that creating the client succeeded.
    state.http_client = tessaro::net::HttpClient::create({.connect_timeout = 15s}).release_value();
    state.transfers = std::make_shared<TransferRegistry>();
    file = (tmp / "source.bin").string();
    write_file(file, content);
  }
  // Builds arguments for task "t1" and, by default, attempt "a1". The cancel and finish tests name
  // the same ids, so they must change together.
  PutPartArgs part(std::string url, std::uint64_t start, std::uint64_t end, std::string attempt = "a1") {
    return {file, std::move(url), start, end, "t1", std::move(attempt)};
  }
  // The "etag:" prefix keeps a success apart from an error text, even when the ETag is empty.
  std::string put(PutPartArgs args) {
    auto result = rt::block_on(tessaro::commands::put_part(state, std::move(args)));
    return result.ok() ? "etag:" + result.value() : error_text(result.error());
  }
};

// An answer with the given status and extra headers, after the whole body was read.
PeerHandler answer(int status, std::vector<std::pair<std::string, std::string>> headers) {
  // Captured by copy, because the handler runs on after this function's parameters are gone.
  return [status, headers](Exchange& ex) {
    ex.read_body();
    ex.respond(status, headers, "");
  };
}

}  // namespace

TEST(PutPartTest, SendsExactlyTheRangeAndAnswersTheETagVerbatim) {
  Fixture f;
  std::string received;
  LoopbackPeer server([&](Exchange& ex) {
    ex.read_body();
    received = ex.request().body;
    ex.respond(200, {{"ETag", "\"abc\""}}, "ignored body");
  });
  // The end of a part is exclusive: 1000 to 300000 is 299000 bytes, which is the slice and the
  // Content-Length checked below.
  EXPECT_EQ(f.put(f.part(server.url("/part?X-Sig=secret"), 1000, 300000)), "etag:\"abc\"");
  EXPECT_TRUE(same_bytes(received, f.content.substr(1000, 299000)));
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/part?X-Sig=secret");
  EXPECT_EQ(request.header("content-length"), "299000");
  // The body goes out at once with a known length: no "Expect" handshake first and no chunked
  // encoding.
  EXPECT_FALSE(request.header("expect"));
  EXPECT_FALSE(request.header("transfer-encoding"));
}

TEST(PutPartTest, AnswersAndTheirResults) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* expected;
  };
  // Must be declared before the table and live as long as it, since some rows point into this
  // string.
  const std::string missing = "对象存储未返回 ETag（请检查 R2 桶 CORS 是否 exposeHeaders: ETag）";
  // An ETag that is present but empty is a success, and spaces, tabs and quotes are kept. One with
  // non-ASCII bytes is treated as absent. The status is judged first, so the 403 row fails despite
  // its ETag.
  const Case cases[] = {
      {"plain etag", 200, {{"etag", "d41d8cd9"}}, "etag:d41d8cd9"},
      {"spaces and tab kept", 204, {{"ETag", "W/\"a b\tc\""}}, "etag:W/\"a b\tc\""},
      {"empty etag", 200, {{"ETag", ""}}, "etag:"},
      {"no etag", 200, {}, missing.c_str()},
      {"non-ascii etag", 200, {{"ETag", "\"\xC3\xA9\""}}, missing.c_str()},
      {"expired address", 403, {{"ETag", "\"x\""}}, "UPLOAD_PART_FAILED:403:分片上传失败"},
      {"server error", 500, {}, "UPLOAD_PART_FAILED:500:分片上传失败"},
  };
  for (const auto& c : cases) {
    Fixture f;
    LoopbackPeer server(answer(c.status, c.headers));
    EXPECT_EQ(f.put(f.part(server.url("/p"), 0, 100)), c.expected) << c.name;
  }
}

// Equal start and end are a valid, empty part. The request is still sent, because the caller needs
// the ETag.
TEST(PutPartTest, AnEmptyRangeSendsAnEmptyBody) {
  Fixture f;
  LoopbackPeer server(answer(200, {{"ETag", "\"e\""}}));
  EXPECT_EQ(f.put(f.part(server.url("/p"), 5, 5)), "etag:\"e\"");
  EXPECT_EQ(server.requests().at(0).header("content-length"), "0");
}

// A start after the end is a range error. An end beyond the file, even by one byte as with size +
// 1, is reported as a file error, and so is a path that is missing or is a folder.
TEST(PutPartTest, BadRangesAndFilesFailBeforeSending) {
  Fixture f;
  LoopbackPeer server(answer(200, {{"ETag", "\"x\""}}));
  const auto size = f.content.size();
  EXPECT_EQ(f.put(f.part(server.url("/p"), 10, 5)), "分片范围无效");
  EXPECT_EQ(f.put(f.part(server.url("/p"), 0, UINT64_MAX)), "文件读写失败");
  EXPECT_EQ(f.put(f.part(server.url("/p"), size - 10, size + 1)), "文件读写失败");
  auto missing = f.part(server.url("/p"), 0, 1);
  missing.path = (f.tmp / "gone").string();
  EXPECT_EQ(f.put(missing), "文件读写失败");
  // The range is empty, so no read could fail here: the folder itself has to be refused.
  auto folder = f.part(server.url("/p"), 0, 0);
  folder.path = f.tmp.path().string();
  EXPECT_EQ(f.put(folder), "文件读写失败");
  // Checked before the last upload below, which is valid and does reach the server.
  EXPECT_TRUE(server.requests().empty());
  // The whole file is a valid range.
  EXPECT_EQ(f.put(f.part(server.url("/p"), 0, size)), "etag:\"x\"");
}

// A cancel may arrive before its upload starts. The registry remembers it, under the task key or
// the attempt key, and put_part must see it without sending a request.
TEST(PutPartTest, ACancelBeforeTheCallFailsAtOnce) {
  for (bool attempt_key : {false, true}) {
    Fixture f;
    LoopbackPeer server(answer(200, {{"ETag", "\"x\""}}));
    rt::block_on(attempt_key ? tessaro::commands::cancel_upload_attempt(f.state, {"t1", "a1"})
                             : tessaro::commands::cancel_upload(f.state, {"t1"}));
    EXPECT_EQ(f.put(f.part(server.url("/p"), 0, 100)), "上传已取消");
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(PutPartTest, CancelsStopARequestInFlightWithin100Ms) {
  struct Case {
    const char* name;
    std::function<rt::Task<void>(AppState&)> cancel;
  };
  const Case cases[] = {
      {"task key", [](AppState& s) { return tessaro::commands::cancel_upload(s, {"t1"}); }},
      {"attempt key",
       [](AppState& s) {
         return tessaro::commands::cancel_upload_attempt(s, {"t1", "a1"});
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    LoopbackPeer server([](Exchange& ex) { ex.hold(); });  // takes the request, never answers
    std::chrono::steady_clock::time_point cancelled_at;
    // The lambda is called on the spot and its closure lives until block_on returns, so the
    // captured references stay valid. The inner lambdas are named for the same reason: a coroutine
    // uses its closure's captures after each suspension.
    auto text = rt::block_on([&]() -> rt::Task<std::string> {
      auto run = [&]() -> rt::Task<std::string> {
        auto args = f.part(server.url("/p"), 0, f.content.size());
        auto result = co_await tessaro::commands::put_part(f.state, std::move(args));
        co_return result.ok() ? "etag" : error_text(result.error());
      };
      auto act = [&]() -> rt::Task<void> {
        // The delay gives the request time to reach the peer, so the cancel meets an upload in
        // flight. The request count at the end confirms that it got there.
        co_await rt::sleep(300ms);
        cancelled_at = std::chrono::steady_clock::now();
        co_await c.cancel(f.state);
      };
      // Waits for both coroutines. The cancelling one yields no value, so the upload's text is the
      // result.
      co_return co_await (run() && act());
    }());
    // Measured from just before the cancel, so the 300 ms of waiting is not counted.
    auto took = std::chrono::steady_clock::now() - cancelled_at;
    EXPECT_EQ(text, "上传已取消") << c.name;
    EXPECT_LT(took, 100ms) << c.name;
    ASSERT_EQ(server.requests().size(), 1u) << c.name;
  }
}

// Finishing removes keys from the registry, which closes the subscriptions of a running upload. A
// closed subscription must not be read as a cancel: the upload carries on and returns its ETag.
TEST(PutPartTest, RemovalsDoNotStopAPartUpload) {
  struct Case {
    const char* name;
    std::function<rt::Task<void>(AppState&)> remove;
  };
  const Case cases[] = {
      {"finish_upload_part",
       [](AppState& s) {
         return tessaro::commands::finish_upload_part(s, {"t1", "a1"});
       }},
      {"finish_upload", [](AppState& s) { return tessaro::commands::finish_upload(s, {"t1"}); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    // The answer is held back for 400 ms after the body arrives, so the removal at about 150 ms
    // falls while the upload is still waiting for it.
    LoopbackPeer server([](Exchange& ex) {
      ex.read_body();
      std::this_thread::sleep_for(400ms);
      ex.respond(200, {{"ETag", "\"late\""}}, "");
    });
    auto text = rt::block_on([&]() -> rt::Task<std::string> {
      auto run = [&]() -> rt::Task<std::string> {
        auto args = f.part(server.url("/p"), 0, 4096);
        auto result = co_await tessaro::commands::put_part(f.state, std::move(args));
        co_return result.ok() ? result.value() : error_text(result.error());
      };
      auto act = [&]() -> rt::Task<void> {
        co_await rt::sleep(150ms);
        co_await c.remove(f.state);
      };
      co_return co_await (run() && act());
    }());
    EXPECT_EQ(text, "\"late\"") << c.name;
  }
}

TEST(PutPartTest, TransportFailuresGiveTheirKind) {
  ScratchDir tmp;
  const auto file = (tmp / "f").string();
  write_file(file, pattern_bytes(256 * 1024));
  // Each peer provokes one kind of failure: this one drops the connection, the next answers in
  // plain HTTP, and the third stays silent.
  LoopbackPeer resetting([](Exchange& ex) { ex.reset(); });
  // Answers plain HTTP to whatever arrives, a TLS hello included.
  LoopbackPeer plain([](Exchange& ex) { ex.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); },
                     {.start = PeerOptions::Start::on_connect});
  LoopbackPeer silent([](Exchange& ex) { ex.hold(); });
  // Paired with the silent peer: its total limit of 300 ms is what ends that request. The other
  // cases use a client with no total limit given here, so they fail for their own cause.
  auto quick = tessaro::net::HttpClient::create({.connect_timeout = 15s, .total_timeout = 300ms}).release_value();
  auto normal = tessaro::net::HttpClient::create({.connect_timeout = 15s}).release_value();

  struct Case {
    const char* name;
    std::string url;
    std::shared_ptr<tessaro::net::HttpClient> client;
    const char* kind;
  };
  const Case cases[] = {
      {"reset", resetting.url("/p"), normal, "reset"},
      // TLS spoken to a plain HTTP server.
      {"tls", "https://127.0.0.1:" + std::to_string(plain.port()) + "/p", normal, "tls"},
      {"timeout", silent.url("/p"), quick, "timeout"},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/p", normal, "connect"},
  };
  for (const auto& c : cases) {
    TransferRegistry registry;
    // Created anew for each case and before the upload, so exactly one matching record must come
    // from this upload.
    tessaro::log::Capture capture;
    auto result =
        rt::block_on(tessaro::transfer::upload_part(*c.client, registry, {file, c.url, 0, 256 * 1024, "t", "a"}));
    ASSERT_FALSE(result.ok()) << c.name;
    // The caller gets a fixed text with the failure kind in the middle, for example
    // "UPLOAD_NETWORK:reset:" and then the message. The log record is expected to carry the same
    // kind as a field, at warning level.
    EXPECT_EQ(error_text(result.error()), std::string("UPLOAD_NETWORK:") + c.kind + ":网络请求失败，请稍后重试")
        << c.name;
    auto records = capture.matching("tessaro_desktop::error", "分片上传网络失败，原始错误仅入日志");
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].field("kind"), c.kind);
    EXPECT_EQ(records[0].level, tessaro::log::Level::Warn);
  }
}
