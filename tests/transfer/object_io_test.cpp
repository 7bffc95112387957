/*
 * Runs the preview upload and the two remote reads against a loopback server and checks both what
 * goes over the wire and what the caller gets back. The fixture blocks on each command and folds
 * its result into one string, with errors marked by a leading "!", so that whole tables of cases
 * can be compared as text. The server handlers pick an answer by request target, and the recorded
 * requests show whether a refused call sent anything. The last test calls the transfer function
 * directly, since it needs its own short time limits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "command_state.hpp"
#include "commands/transfer_commands.hpp"
#include "net/http_client.hpp"
#include "scratch_files.hpp"
#include "state/app_state.hpp"
#include "static_file.hpp"
#include "transfer/object_io.hpp"
#include "transfer/registry.hpp"

namespace rt = tessaro::rt;
using namespace std::chrono_literals;
using namespace tessaro::test;
using namespace tessaro::test_support;
using namespace tessaro::commands;
using tessaro::error_text;

namespace {

// Gives each test its own command state and a blocking wrapper for each command, so a test needs
// no coroutine of its own.
struct Fixture : CommandState {
  // Turns a result into text: "!" and the message for an error, the bytes themselves for a read,
  // and "ok" where success carries nothing to compare.
  template <class T>
  std::string outcome(tessaro::Result<T> result) {
    if (!result.ok()) return "!" + error_text(result.error());
    if constexpr (std::is_same_v<T, RawBytes>) return result.value().bytes;
    else return "ok";
  }
  std::string put(PutObjectBytesArgs args) { return outcome(rt::block_on(put_object_bytes(state, std::move(args)))); }
  std::string range(std::string url, std::uint64_t start, std::uint64_t end) {
    return outcome(rt::block_on(read_remote_range(state, {std::move(url), start, end})));
  }
  std::string whole(std::string url, std::uint64_t max) {
    return outcome(rt::block_on(read_remote_bytes(state, {std::move(url), max})));
  }
};

}  // namespace

TEST(PutObjectBytesTest, SendsTheBytesWithTheirContentType) {
  Fixture f;
  std::string received;
  LoopbackPeer server([&](Exchange& ex) {
    ex.read_body();
    received = ex.request().body;
    ex.respond(ex.request().target == "/denied" ? 403 : 200, {}, "");
  });
  // The body ends in three NUL bytes, so code that treated it as a C string would lose the end.
  // The expected Content-Length is 70003.
  const std::string webp = pattern_bytes(70000) + std::string(3, '\0');
  EXPECT_EQ(f.put({RawBytes{webp}, server.url("/obj?sig=1"), "image/webp"}), "ok");
  EXPECT_TRUE(same_bytes(received, webp));
  auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.header("content-type"), "image/webp");
  EXPECT_EQ(request.header("content-length"), std::to_string(webp.size()));
  // The refusal texts show that the command takes the address under this header name. It must not
  // be passed on to the server that receives the object.
  EXPECT_FALSE(request.header("x-put-url"));
  EXPECT_EQ(f.put({RawBytes{"x"}, server.url("/denied"), "image/png"}), "!服务端返回错误 403：预览对象上传失败");
}

TEST(PutObjectBytesTest, RefusalsBeforeSending) {
  Fixture f;
  LoopbackPeer server([](Exchange& ex) { ex.respond(200, {}, ""); });
  const auto url = server.url("/o");
  struct Case {
    PutObjectBytesArgs args;
    const char* text;
  };
  const Case cases[] = {
      {{std::nullopt, url, "image/png"}, "!预览对象必须以二进制传入"},
      {{RawBytes{"x"}, std::nullopt, "image/png"}, "!缺少请求头 x-put-url"},
      {{RawBytes{"x"}, url + "\xC3\xA9", "image/png"}, "!缺少请求头 x-put-url"},
      {{RawBytes{"x"}, url, std::nullopt}, "!缺少请求头 x-content-type"},
      {{RawBytes{"x"}, url, "image/\x01png"}, "!缺少请求头 x-content-type"},
      {{RawBytes{"x"}, "", "image/png"}, "!预签名地址无效"},
      {{RawBytes{"x"}, "HTTP://127.0.0.1/o", "image/png"}, "!预签名地址无效"},
      {{RawBytes{"x"}, "ftp://127.0.0.1/o", "image/png"}, "!预签名地址无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.put(c.args), c.text);
  // The refusals must come before any connection, so the server has seen nothing although most
  // rows carry its real address.
  EXPECT_TRUE(server.requests().empty());
}

// Both ends of a range are inclusive: 1000 to 65535 asks for 65535 - 1000 + 1 = 64536 bytes. The
// same sum for 0 to UINT64_MAX would wrap to 0 in 64 bits, which is why that range has its own
// check.
TEST(ReadRemoteRangeTest, RangesStatusesAndCaps) {
  Fixture f;
  const auto content = pattern_bytes(100000);
  LoopbackPeer server([&](Exchange& ex) {
    if (ex.request().target == "/whole") return serve_static(ex, {.content = content, .ignore_range = true});
    // Asked for ten bytes, this answer carries eleven, with a matching Content-Length from the
    // peer's normal response path.
    if (ex.request().target == "/more")
      return ex.respond(206, {{"Content-Range", "bytes 0-9/100000"}}, content.substr(0, 11));
    // Written by hand to leave out Content-Length: the end of the body is known only when the
    // connection closes, so the extra byte has to be noticed while reading.
    if (ex.request().target == "/more-undeclared") {
      ex.write("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/100000\r\nConnection: close\r\n\r\n");
      ex.write(content.substr(0, 11));
      return;
    }
    serve_static(ex, {.content = content});
  });
  EXPECT_EQ(f.range(server.url("/f"), 0, 0), content.substr(0, 1));
  EXPECT_EQ(server.requests().back().header("range"), "bytes=0-0");
  EXPECT_EQ(f.range(server.url("/f"), 1000, 65535), content.substr(1000, 64536));
  EXPECT_EQ(server.requests().back().header("range"), "bytes=1000-65535");
  // A 200 means the server ignored the range and is sending the whole object, so it counts as a
  // failure even though the wanted bytes are at its start.
  EXPECT_EQ(f.range(server.url("/whole"), 0, 10), "!服务端返回错误 200：范围读取失败");
  EXPECT_EQ(f.range(server.url("/more"), 0, 9), "!PREVIEW_TOO_LARGE");
  EXPECT_EQ(f.range(server.url("/more-undeclared"), 0, 9), "!PREVIEW_TOO_LARGE");
  EXPECT_EQ(f.range(server.url("/f"), 200000, 200010), "!服务端返回错误 416：范围读取失败");
  // The largest range does not wrap the cap around.
  EXPECT_EQ(f.range(server.url("/f"), 0, UINT64_MAX).size(), content.size());

  // The count is taken here because the earlier calls did reach the server; the two refused calls
  // below must not add to it.
  const auto sent = server.requests().size();
  EXPECT_EQ(f.range(server.url("/f"), 5, 4), "!读取参数无效");
  EXPECT_EQ(f.range("HTTPS://127.0.0.1/f", 0, 1), "!读取参数无效");
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(ReadRemoteBytesTest, CapsAndStatuses) {
  Fixture f;
  const auto content = pattern_bytes(5000);
  LoopbackPeer server([&](Exchange& ex) {
    const auto& target = ex.request().target;
    if (target == "/empty") return ex.respond(200, {}, "");
    if (target == "/missing") return ex.respond(404, {}, "no");
    // Only "/undeclared" leaves out the length, which separates a cap checked against the header
    // from one checked while the body arrives.
    serve_static(ex, {.content = content, .declare_length = target != "/undeclared"});
  });
  struct Case {
    const char* path;
    std::uint64_t max;
    std::string expected;
  };
  // The cap is inclusive: 5000 bytes pass with a cap of 5000 and fail with 4999, whether or not a
  // length was declared. A cap of 0 still accepts an empty body.
  const Case cases[] = {
      {"/empty", 0, ""},
      {"/declared", 0, "!PREVIEW_TOO_LARGE"},
      {"/declared", 4999, "!PREVIEW_TOO_LARGE"},
      {"/declared", 5000, content},
      {"/undeclared", 5000, content},
      {"/undeclared", 4999, "!PREVIEW_TOO_LARGE"},
      {"/missing", 100, "!服务端返回错误 404：读取失败"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.whole(server.url(c.path), c.max), c.expected) << c.path << " " << c.max;
  EXPECT_EQ(f.whole("Http://127.0.0.1/x", 10), "!文件地址无效");
  EXPECT_EQ(f.whole("file:///etc/passwd", 10), "!文件地址无效");
}

TEST(PutObjectBytesTest, APeerThatNeverAnswersFailsOnceTheLimitIsOver) {
  Fixture f;
  LoopbackPeer silent([](Exchange& ex) { ex.hold(); });  // takes the request, never answers
  // The time allowed is the base plus the body size divided by the lowest speed. For 1000 bytes at
  // 1 MiB per second that adds under a millisecond to the 200 ms, so the test ends quickly; 3 MiB
  // would get 200 ms + 3 s = 3200 ms.
  const tessaro::transfer::ObjectRequestLimits limits{.base = 200ms, .min_bytes_per_second = 1 << 20};
  auto text = f.outcome(rt::block_on(tessaro::transfer::put_object(*f.state.http_client, silent.url("/o"), "image/webp",
                                                                   pattern_bytes(1000), limits)));
  EXPECT_EQ(text, "!预览对象上传超时");
  // The limit grows with the body, at the lowest speed still taken for progress.
  EXPECT_EQ(limits.for_bytes(3 << 20), 3200ms);
  // Pins the default limits: a 16 KiB body gets 31 seconds in all, so a change to either default
  // that alters this sum fails here.
  EXPECT_EQ(tessaro::transfer::ObjectRequestLimits{}.for_bytes(16 * 1024), 31s);
}
